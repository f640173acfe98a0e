#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace ombrix {

// The folder the external download module and the image diagnostics share, "/tmp/vorel" (tests
// name their own with OMBRIX_SCRATCH_DIR). The program never creates it.
QString scratchDirectory();
// A file of the scratch folder.
QString scratchFile(const QString& name);

// Writes a file of the scratch folder through a temporary file and a rename, reaching neither the
// folder nor the file through a symbolic link; a write that cannot be done is skipped. Returns
// whether the file was written.
bool writeScratchFile(const QString& path, const QByteArray& data);

// The image encoded as PNG or, with the toolkit's own encoder, as BMP; empty when encoding fails.
QByteArray encodePng(const QImage& image);
QByteArray encodePlatformBmp(const QImage& image);

// Writes the grey image of raw bytes (not padded: uncovered pixels are black) as a PNG and a BMP
// file, each through a temporary file and a rename. Returns whether the PNG file was written.
bool createImageFiles(const QByteArray& bytes, const QString& pngPath, const QString& bmpPath);

} // namespace ombrix
