// The update service's answer as the service could send it, any bytes at all: reading it must
// never crash, a text that is no JSON is a parsing error, and the file name taken from the answer
// always stays a plain name inside the download folder, whatever path the answer gives.
#include "update/UpdateChecker.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStringDecoder>

#include <cstdint>
#include <cstdlib>

using namespace ombrix;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void checkFileName(const QString& path)
{
    const QString name = UpdateChecker::localFileName(path);
    require(!name.isEmpty() && !name.startsWith(u'.') && !name.contains(u'/') && !name.contains(QChar(0)));
    const QString folder = QStringLiteral("/var/tmp/downloads");
    require(QFileInfo(QDir::cleanPath(QDir(folder).filePath(name))).path() == folder);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        return 0; // the checker refuses such a body before reading it

    const UpdateInfo info = UpdateChecker::parseJsonResponse(text);
    QJsonParseError error;
    QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) // nothing of a broken answer is taken
        require(info.codeErreur == -1 && info.msgErreur.startsWith(QStringLiteral("Erreur de parsing JSON"))
                && !info.majDisponible && info.urlFichier.isEmpty());
    checkFileName(info.urlFichier);
    // The raw text as a path too: the answer's "url" can hold anything a string can.
    checkFileName(text);
    return 0;
}
