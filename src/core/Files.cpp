/*
 * Wraps POSIX file calls for the program and turns errno into FileError. Every open goes through
 * openChecked, which never blocks and refuses anything but a regular file; openRegularFile adds
 * no-follow and delayed truncation. AtomicFile does the atomic replacement: begin() creates a
 * hidden temporary file beside the target, bytes arrive through writeAll or the QIODevice write
 * path, and commit() sets the mode, flushes and renames. discard(), which the destructor also
 * runs, removes any temporary file that was not committed, and writeFileAtomically runs this
 * sequence once for bytes already in memory.
 */
#include "Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix {

QString FileError::text() const
{
    // notRegular is checked first; notARegularFile leaves code at 0.
    if (notRegular)
        return QStringLiteral("not a regular file");
    return systemErrorText(code);
}

QString systemErrorText(int code)
{
    char buffer[256];
    // The GNU strerror_r returns the text (possibly a static one), not an error code.
    return QString::fromLocal8Bit(::strerror_r(code, buffer, sizeof buffer));
}

// Creates each prefix of the cleaned path in turn; for /var/lib/x that is /var, then /var/lib,
// then /var/lib/x. EEXIST is accepted, and stat, which follows links, then checks that a folder is
// really there. Only mkdir applies mode, so it reaches new folders only, reduced by the umask. A
// path with no components creates nothing and succeeds.
FileError makePath(const QString& path, mode_t mode)
{
    QString current;
    for (const QString& part : QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(current);
        if (::mkdir(native.constData(), mode) != 0 && errno != EEXIST)
            return FileError::system(errno);
        struct stat info {};
        if (::stat(native.constData(), &info) != 0)
            return FileError::system(errno);
        if (!S_ISDIR(info.st_mode))
            return FileError::system(ENOTDIR);
    }
    return {};
}

namespace {

FileError openChecked(const QString& path, int flags, mode_t mode, UniqueFd& fd)
{
    // With O_NONBLOCK, opening a named pipe that has no reader or writer returns at once instead
    // of waiting. The flag has no effect on later reads and writes of a regular file.
    UniqueFd opened(::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
    if (opened.get() < 0) {
        // A folder, a named pipe nobody reads or a link fail to open with their own errors
        // (EISDIR, ENXIO, ELOOP): say what is really wrong.
        const int code = errno;
        struct stat info {};
        // lstat is used when O_NOFOLLOW was asked, so a link at the path is itself reported as not
        // a regular file; otherwise stat reports what the link points to.
        const bool found = (flags & O_NOFOLLOW) ? ::lstat(QFile::encodeName(path).constData(), &info) == 0
                                                : ::stat(QFile::encodeName(path).constData(), &info) == 0;
        return found && !S_ISREG(info.st_mode) ? FileError::notARegularFile() : FileError::system(code);
    }
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0)
        return FileError::system(errno);
    // A named pipe or a device can open successfully, so the type is checked on the descriptor
    // actually opened.
    if (!S_ISREG(info.st_mode))
        return FileError::notARegularFile();
    // fd changes only on success; on any error the caller's descriptor is left as it was.
    fd.reset(opened.release());
    return {};
}

} // namespace

FileError openRegularFile(const QString& path, int flags, mode_t mode, UniqueFd& fd)
{
    // O_TRUNC waits until the file is known to be a regular one.
    const bool truncate = flags & O_TRUNC;
    if (const FileError error = openChecked(path, (flags & ~O_TRUNC) | O_NOFOLLOW, mode, fd))
        return error;
    // Truncation runs on the descriptor already checked. errno is saved before fd.reset() closes
    // the descriptor, so a failure never leaves the caller holding an open one.
    if (truncate && ::ftruncate(fd.get(), 0) != 0) {
        const int code = errno;
        fd.reset();
        return FileError::system(code);
    }
    return {};
}

FileError openRegularFileForReading(const QString& path, UniqueFd& fd)
{
    return openChecked(path, O_RDONLY, 0, fd);
}

FileError writeAll(int fd, const QByteArray& bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return FileError::system(errno);
        // A write that takes zero bytes becomes EIO, so the loop cannot spin without progress.
        if (n == 0)
            return FileError::system(EIO);
        written += n;
    }
    return {};
}

FileError writeFileAtomically(const QString& path, const QByteArray& bytes, mode_t mode)
{
    // When any step fails, the AtomicFile destructor removes the temporary file and the target is
    // left untouched.
    AtomicFile file(path);
    if (const FileError error = file.begin())
        return error;
    if (const FileError error = writeAll(file.handle(), bytes))
        return error;
    return file.commit(mode);
}

AtomicFile::AtomicFile(QString path) : path_(std::move(path)) {}

AtomicFile::~AtomicFile()
{
    discard();
}

int AtomicFile::handle() const
{
    return fd_.get();
}

FileError AtomicFile::begin()
{
    // An earlier temporary file that was not committed is removed first, so begin() can be called
    // again.
    discard();
    const QFileInfo info(path_);
    // mkostemp replaces the six X in place, so afterwards pattern holds the created name. Example:
    // /home/u/a.json gives /home/u/.a.json.XXXXXX before the call.
    QByteArray pattern = QFile::encodeName(info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    // mkostemp creates a new file (O_EXCL): it never opens what someone planted under its name.
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return FileError::system(errno);
    fd_.reset(fd.release());
    temporary_ = pattern;
    written_ = 0;
    // Unbuffered sends each QIODevice write straight to writeData, so bytes reach the file in the
    // order and sizes given.
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    return {};
}

qint64 AtomicFile::writeData(const char* data, qint64 size)
{
    // Returns -1 before begin(), after commit() or after a failed commit, when no descriptor is
    // held.
    if (fd_.get() < 0)
        return -1;
    // A failure is reported through QIODevice::errorString.
    if (const FileError error = writeAll(fd_.get(), QByteArray::fromRawData(data, size))) {
        setErrorString(error.text());
        return -1;
    }
    written_ += size;
    return size;
}

FileError AtomicFile::commit(mode_t mode)
{
    if (fd_.get() < 0)
        return FileError::system(EBADF);
    // Every failing step runs discard, so a failed commit leaves no temporary file and the device
    // closed.
    auto fail = [&](int code) {
        discard();
        return FileError::system(code);
    };
    if (::fchmod(fd_.get(), mode) != 0 || ::fsync(fd_.get()) != 0)
        return fail(errno);
    // release() hands the descriptor to close, so fd_ is already -1 whether close succeeds or
    // fails, and discard will not close it a second time.
    if (::close(fd_.release()) != 0)
        return fail(errno);
    if (::rename(temporary_.constData(), QFile::encodeName(path_).constData()) != 0)
        return fail(errno);
    // After the rename the temporary name no longer exists; clearing it keeps discard from
    // unlinking that name later.
    temporary_.clear();
    close();
    return {};
}

void AtomicFile::discard()
{
    // The descriptor is closed first, then the name is unlinked. Each step checks its own state,
    // so discard can run any number of times, including from the destructor after commit.
    fd_.reset();
    if (!temporary_.isEmpty())
        ::unlink(temporary_.constData());
    temporary_.clear();
    if (isOpen())
        close();
}

} // namespace ombrix
