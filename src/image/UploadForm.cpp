/*
 * Builds the multipart body and header of a picture upload and the values for its text fields: a
 * boundary from a random UUID, the serial number cut out of the settings line, and a timestamp in
 * the locale's long formats without weekday or time zone.
 */
#include "image/UploadForm.h"

#include <QRegularExpression>
#include <QUuid>

namespace ombrix {

namespace {

const QByteArray kLineEnd = QByteArrayLiteral("\r\n");

QByteArray textPart(const QByteArray& delimiter, const char* name, const QString& value)
{
    return delimiter + "Content-Disposition: form-data; name=\"" + name + "\"" + kLineEnd + kLineEnd + value.toUtf8()
        + kLineEnd;
}

// Applies a replacement to the fields of a date or time format, leaving its quoted literals alone.
QString replaceInFields(const QString& format, const QRegularExpression& pattern, const QString& replacement)
{
    // Splitting at every apostrophe puts the text outside quotes at even indexes; an escaped quote
    // '' yields an empty odd segment, so the parity holds.
    QStringList segments = format.split(u'\'');
    for (qsizetype i = 0; i < segments.size(); i += 2) // even segments lie outside quotes
        segments[i].replace(pattern, replacement);
    return segments.join(u'\'').trimmed();
}

} // namespace

QByteArray UploadForm::contentType() const
{
    return "multipart/form-data; boundary=" + boundary.toUtf8();
}

QByteArray UploadForm::body() const
{
    const QByteArray delimiter = "--" + boundary.toUtf8() + kLineEnd;
    QByteArray out;
    out.reserve(imageFile.size() + 1024);
    out += delimiter;
    out += "Content-Disposition: form-data; name=\"image\"; filename=\"image.bmp\"" + kLineEnd;
    out += "Content-Type: image/bmp" + kLineEnd + kLineEnd;
    out += imageFile;
    out += kLineEnd;
    out += textPart(delimiter, "timestamp", timestamp);
    out += textPart(delimiter, "source", source);
    out += textPart(delimiter, "serial_number", serialNumber);
    // The closing delimiter, the boundary followed by "--", ends the form after the last part's
    // CRLF.
    out += "--" + boundary.toUtf8() + "--" + kLineEnd;
    return out;
}

QString newUploadBoundary()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString uploadSerialNumber(const QString& settingsSerialLine)
{
    if (settingsSerialLine.isEmpty())
        return QStringLiteral("Unknown");
    static const QRegularExpression version(QStringLiteral(" - V.*"));
    QString serial = settingsSerialLine;
    serial.remove(QStringLiteral("S/N: "));
    // Example: "S/N: 1234 - V2.1" loses its label, then everything from " - V" on, leaving "1234".
    serial.remove(version);
    return serial;
}

QString uploadTimestamp(const QDateTime& time, const QLocale& locale)
{
    // Example: a long date "dddd, d MMMM yyyy" becomes "d MMM yyyy", and "t" fields leave the time
    // together with the spaces before them.
    static const QRegularExpression weekday(QStringLiteral("d{4,}[,.]?\\s*"));
    static const QRegularExpression fullMonth(QStringLiteral("M{4,}"));
    static const QRegularExpression timeZone(QStringLiteral("\\s*t+"));
    QString date = replaceInFields(locale.dateFormat(QLocale::LongFormat), weekday, QString());
    date = replaceInFields(date, fullMonth, QStringLiteral("MMM"));
    const QString clock = replaceInFields(locale.timeFormat(QLocale::LongFormat), timeZone, QString());
    return locale.toString(time, date + u' ' + clock);
}

} // namespace ombrix
