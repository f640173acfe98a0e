/*
 * Locates the scratch folder and writes picture files into it. Each write goes through
 * openOwnFolder, which opens the folder by descriptor without following links and checks its
 * owner. writeScratchFile then names the file through that descriptor's /proc/self/fd path, so the
 * atomic write lands in the folder that was checked. createImageFiles builds one grey image,
 * encodes it as PNG and BMP and writes both, but returns only whether the PNG was written.
 */
#include "image/ImageFiles.h"

#include "core/Console.h"
#include "core/Files.h"
#include "image/RawImage.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix {

QString scratchDirectory()
{
    const QString configured = qEnvironmentVariable("OMBRIX_SCRATCH_DIR");
    // An empty variable counts as unset.
    return configured.isEmpty() ? QStringLiteral("/tmp/vorel") : configured;
}

QString scratchFile(const QString& name)
{
    return scratchDirectory() + u'/' + name;
}

bool openOwnFolder(const QString& path, UniqueFd& folder)
{
    folder.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return false;
    struct stat info {};
    // A folder owned by anyone but the effective user is refused even when it can be opened.
    if (::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()) {
        consoleLine(QStringLiteral("❌ %1 belongs to another user (uid %2): picture files are neither read nor written there")
                        .arg(path)
                        .arg(info.st_uid));
        // Closed so the caller never holds a refused folder.
        folder.reset();
        return false;
    }
    return true;
}

bool writeScratchFile(const QString& path, const QByteArray& data)
{
    // Anybody may create the scratch folder, or put a link in its place: the folder is opened
    // without following a link and only when it is ours, and the file is replaced through that
    // open folder, so a folder swapped in meanwhile is never written to either.
    const QFileInfo target(path);
    UniqueFd folder;
    if (!openOwnFolder(target.path(), folder))
        return false;
    // The path runs through the open descriptor, so the temporary file and the rename stay inside
    // the checked folder.
    return !writeFileAtomically(QStringLiteral("/proc/self/fd/%1/%2").arg(folder.get()).arg(target.fileName()), data, 0600);
}

namespace {

QByteArray encode(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // A null image or a failed encode yields an empty array, which the callers take as failure.
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format))
        return {};
    return bytes;
}

} // namespace

QByteArray encodePng(const QImage& image)
{
    return encode(image, "PNG");
}

QByteArray encodePlatformBmp(const QImage& image)
{
    return encode(image, "BMP");
}

bool createImageFiles(const QByteArray& bytes, const QString& pngPath, const QString& bmpPath)
{
    // The bytes are first brought to one picture's size, then turned into a grey image.
    const QImage image = greyImage(normalizedImageData(bytes));
    if (image.isNull()) {
        consoleLine(QStringLiteral("❌ Failed to create bitmap"));
        return false;
    }
    bool pngWritten = false;
    const QByteArray png = encodePng(image);
    if (!png.isEmpty()) {
        pngWritten = writeScratchFile(pngPath, png);
        consoleLine(QStringLiteral("✅ Saved PNG: %1").arg(pngPath));
    }
    const QByteArray bmp = encodePlatformBmp(image);
    if (!bmp.isEmpty()) {
        // The BMP write's result is ignored: only the PNG decides the return value.
        writeScratchFile(bmpPath, bmp);
        consoleLine(QStringLiteral("✅ Saved BMP for Tavelle: %1").arg(bmpPath));
    }
    return pngWritten;
}

} // namespace ombrix
