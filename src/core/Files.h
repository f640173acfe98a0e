#pragma once

#include "core/UniqueFd.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <sys/types.h>

namespace ombrix {

// Why a file operation failed: the system's errno, or a path that holds something other than a
// regular file (a named pipe, a device, a folder, a symbolic link).
struct FileError {
    int code = 0;
    bool notRegular = false;

    static FileError system(int code) { return {code, false}; }
    static FileError notARegularFile() { return {0, true}; }
    explicit operator bool() const { return code != 0 || notRegular; }
    // The system's reason ("No space left on device"), or "not a regular file".
    QString text() const;
};

// The system's reason for an errno value, in the words of the C library.
QString systemErrorText(int code);

// Creates the folder and its missing parents, each new one with the given mode; a folder that
// exists already is left as it is. ENOTDIR when something else is in the way.
FileError makePath(const QString& path, mode_t mode);

// Opens a regular file without following a final symbolic link and without ever blocking on a
// named pipe or a device (a planted one is refused, not waited on). flags: the access mode and
// O_CREAT, O_APPEND, O_TRUNC as needed; a new file gets the given mode. fd is set on success.
FileError openRegularFile(const QString& path, int flags, mode_t mode, UniqueFd& fd);

// Opens a regular file for reading, following symbolic links (for files the user may link
// elsewhere), but never blocking on a named pipe or a device.
FileError openRegularFileForReading(const QString& path, UniqueFd& fd);

// Writes every byte through the descriptor, retrying after interruptions.
FileError writeAll(int fd, const QByteArray& bytes);

// Replaces the file at path with bytes in one step: a new file in the same folder is written,
// given the mode, flushed to disk and renamed over path. Readers see the old file or the new one,
// never half of it; a symbolic link at path is replaced, never followed.
FileError writeFileAtomically(const QString& path, const QByteArray& bytes, mode_t mode);

// The same replacement for bytes that arrive over time (a download): they collect in a new file
// beside path, created exclusively, which takes path's name only at commit(). A file never
// committed is removed when the object goes, so nothing half-written is ever left under path.
class AtomicFile final : public QIODevice {
public:
    explicit AtomicFile(QString path);
    ~AtomicFile() override;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the new file and opens the device for writing.
    FileError begin();
    // Gives the new file the mode, flushes it to disk and renames it over path; the device closes.
    FileError commit(mode_t mode);
    // The new file's descriptor, -1 before begin() and after commit().
    int handle() const;
    // Bytes written since begin().
    qint64 written() const { return written_; }

    bool isSequential() const override { return true; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override;

private:
    void discard();

    QString path_;
    QByteArray temporary_; // the new file's name, encoded; empty when there is none
    UniqueFd fd_;
    qint64 written_ = 0;
};

} // namespace ombrix
