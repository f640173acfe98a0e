/*
 * Tests the upload form: body() must give the exact multipart bytes, with the image, timestamp,
 * source and serial_number parts in that order and a closing boundary, and contentType() must name
 * the same boundary. The other tests check the helpers that fill the form: newUploadBoundary()
 * must give distinct upper-case UUID strings, uploadSerialNumber() must take the serial from a
 * device line, and uploadTimestamp() must format a time in the locale's medium date and time.
 */
#include "image/UploadForm.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

using namespace ombrix;

TEST(UploadForm, BodyIsTheMultipartFormByteForByte)
{
    UploadForm form;
    form.boundary = "0A1B2C3D-0000-4000-8000-00000000ABCD";
    // The image holds a NUL, a CRLF and "--", which shows the bytes go in raw and are not cut at
    // the zero byte. The length 8 is passed because a C string would stop at the NUL.
    form.imageFile = QByteArray("BM\x00\x01\r\n--", 8);
    form.timestamp = QString::fromUtf8("5 janv. 2026 14:03:09");
    form.serialNumber = "A1B2C3";
    // The source part's value is never set on the form here, so body() supplies "OMBRIX" itself.
    const QByteArray expected = QByteArray(
        "--0A1B2C3D-0000-4000-8000-00000000ABCD\r\n"
        "Content-Disposition: form-data; name=\"image\"; filename=\"image.bmp\"\r\n"
        "Content-Type: image/bmp\r\n"
        "\r\n")
        + QByteArray("BM\x00\x01\r\n--", 8)
        + "\r\n"
          "--0A1B2C3D-0000-4000-8000-00000000ABCD\r\n"
          "Content-Disposition: form-data; name=\"timestamp\"\r\n"
          "\r\n"
          "5 janv. 2026 14:03:09\r\n"
          "--0A1B2C3D-0000-4000-8000-00000000ABCD\r\n"
          "Content-Disposition: form-data; name=\"source\"\r\n"
          "\r\n"
          "OMBRIX\r\n"
          "--0A1B2C3D-0000-4000-8000-00000000ABCD\r\n"
          "Content-Disposition: form-data; name=\"serial_number\"\r\n"
          "\r\n"
          "A1B2C3\r\n"
          "--0A1B2C3D-0000-4000-8000-00000000ABCD--\r\n";
    EXPECT_EQ(form.body(), expected);
    EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=0A1B2C3D-0000-4000-8000-00000000ABCD");
}

TEST(UploadForm, BoundariesAreFreshUpperCaseUuids)
{
    static const QRegularExpression canonical("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    QSet<QString> seen;
    for (int i = 0; i < 100; ++i) {
        const QString boundary = newUploadBoundary();
        EXPECT_TRUE(canonical.match(boundary).hasMatch()) << boundary.toStdString();
        seen.insert(boundary);
    }
    // A hundred calls must give a hundred distinct values in the set, so no boundary is reused.
    EXPECT_EQ(seen.size(), 100);
}

TEST(UploadForm, SerialNumberComesFromTheSettingsDeviceLine)
{
    const struct {
        QString line;
        QString serial;
    } cases[] = {
        {"S/N: A1B2C3 - V2.05", "A1B2C3"},
        {"S/N: Non disponible - V1.0", "Non disponible"},
        {"S/N: 7001234 - VNon disponible", "7001234"},
        {"", "Unknown"},
        {"A123", "A123"},
    };
    // The serial sits between "S/N: " and " - V", even when it reads "Non disponible". An empty
    // line gives "Unknown", and a line without that prefix is returned as it stands.
    for (const auto& c : cases)
        EXPECT_EQ(uploadSerialNumber(c.line), c.serial) << c.line.toStdString();
}

TEST(UploadForm, TimestampIsTheLocalesMediumDateAndTime)
{
    const QDateTime time(QDate(2026, 1, 5), QTime(14, 3, 9));
    // French shortens the month with a period, US English uses a 12-hour clock with PM, and the C
    // locale puts the day before the month.
    EXPECT_EQ(uploadTimestamp(time, QLocale(QLocale::French, QLocale::France)), QString::fromUtf8("5 janv. 2026 14:03:09"));
    EXPECT_EQ(uploadTimestamp(time, QLocale(QLocale::English, QLocale::UnitedStates)), "Jan 5, 2026 2:03:09 PM");
    EXPECT_EQ(uploadTimestamp(time, QLocale::c()), "5 Jan 2026 14:03:09");
}
