/*
 * Carries out the header's writeFileAtomically by working relative to a descriptor of the target's
 * folder. A hidden, randomly named file is created exclusively in that folder, filled, flushed and
 * renamed over the target. Any failure after the file is created removes it again, and fail hands
 * the system's reason to the caller.
 */
#include "core/AtomicFile.h"

#include "core/UniqueFd.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ombrix {

namespace {

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

QString systemReason(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Loops because write may take only part of the buffer; an interrupted call (EINTR) is retried,
// while any other error returns false with errno still set.
bool writeAll(int fd, const QByteArray& data)
{
    const char* next = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, static_cast<std::size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += written;
        left -= written;
    }
    return true;
}

} // namespace

bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error)
{
    const QFileInfo target(path);
    const QByteArray name = QFile::encodeName(target.fileName());
    if (name.isEmpty())
        return fail(error, QStringLiteral("no file name in %1").arg(path));

    // O_NOFOLLOW fails the open when the folder's own last component is a symbolic link. Every
    // later call is relative to this descriptor, so the temporary file and the rename stay in the
    // folder that was opened.
    const UniqueFd folder(::open(QFile::encodeName(target.path()).constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return fail(error, systemReason(errno));

    // A fresh name in the folder, created exclusively: nothing that exists is ever opened.
    QByteArray temporary;
    UniqueFd file;
    for (int attempt = 0; attempt < 16 && file.get() < 0; ++attempt) {
        // Example: for settings.json the name is ".settings.json." followed by a random 64-bit
        // number in base 36. A taken name (EEXIST) just draws another, up to 16 times.
        temporary = '.' + name + '.' + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        file.reset(::openat(folder.get(), temporary.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file.get() < 0 && errno != EEXIST)
            return fail(error, systemReason(errno));
    }
    if (file.get() < 0)
        return fail(error, systemReason(EEXIST));

    if (!writeAll(file.get(), data) || ::fsync(file.get()) != 0) {
        // errno is saved before unlinkat can overwrite it, so the reason reported is the failure
        // of the write or the fsync.
        const int code = errno;
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return fail(error, systemReason(code));
    }
    if (::close(file.release()) != 0 || ::renameat(folder.get(), temporary.constData(), folder.get(), name.constData()) != 0) {
        const int code = errno;
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return fail(error, systemReason(code));
    }
    return true;
}

} // namespace ombrix
