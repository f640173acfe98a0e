#pragma once

#include "core/UniqueFd.h"

#include <QByteArray>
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

} // namespace ombrix
