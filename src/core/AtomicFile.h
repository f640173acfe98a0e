#pragma once

#include <QByteArray>
#include <QString>

namespace ombrix {

// Writes a whole file or nothing: the bytes go to a new temporary file in the target's folder,
// which is then renamed over the target. Neither the folder nor any file is reached through a
// symbolic link (a link planted at the target's name is replaced, never followed), and the
// folder is never created. On failure error (when given) holds the system's reason.
bool writeFileAtomically(const QString& path, const QByteArray& data, QString* error = nullptr);

} // namespace ombrix
