#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QLocale>
#include <QString>

namespace ombrix {

// The upload of a picture to the maker's server: a multipart form with the picture as a BMP file
// and three text fields.
struct UploadForm {
    QString boundary;     // a fresh random UUID, upper case, without braces
    QByteArray imageFile; // the BMP file (or, should it be missing, the raw bytes)
    QString timestamp;
    QString source = QStringLiteral("OMBRIX");
    QString serialNumber;

    QByteArray contentType() const;
    QByteArray body() const;
};

// A boundary for one request: a random UUID in its canonical upper-case form.
QString newUploadBoundary();

// The serial number sent with a picture, from the settings window's device line
// ("S/N: {serial} - V{version}"): the line without its label and version, or "Unknown" when the
// line is empty (the settings window was never shown).
QString uploadSerialNumber(const QString& settingsSerialLine);

// The time of an upload as the user reads dates: the locale's date with an abbreviated month and
// without the weekday, and its time with seconds, without the time zone.
QString uploadTimestamp(const QDateTime& time, const QLocale& locale = QLocale());

} // namespace ombrix
