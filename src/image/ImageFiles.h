#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include "core/UniqueFd.h"

namespace ombrix {

// The folder the external download module and the image diagnostics share, "/tmp/vorel" (tests
// name their own with OMBRIX_SCRATCH_DIR). The program never creates it.
QString scratchDirectory();
// A file of the scratch folder.
QString scratchFile(const QString& name);

// Opens a folder for the picture files without following a link, and only when it belongs to
// the user running the program: another user's folder could hand us their files or take ours.
// A refused folder gets one console line naming it and why, and folder is left closed.
bool openOwnFolder(const QString& path, UniqueFd& folder);

// Writes a file of the scratch folder through a temporary file and a rename, reaching neither the
// folder nor the file through a symbolic link, readable by the user alone (0600); a write that
// cannot be done, or a folder of another user, is skipped. Returns whether the file was written.
bool writeScratchFile(const QString& path, const QByteArray& data);

// The image encoded as PNG or, with the toolkit's own encoder, as BMP; empty when encoding fails.
QByteArray encodePng(const QImage& image);
QByteArray encodePlatformBmp(const QImage& image);

// Writes the grey picture of raw bytes, brought to one picture as the display does (padded with
// the last byte), as a PNG and a BMP file, each through a temporary file and a rename. Returns
// whether the PNG file was written.
bool createImageFiles(const QByteArray& bytes, const QString& pngPath, const QString& bmpPath);

} // namespace ombrix
