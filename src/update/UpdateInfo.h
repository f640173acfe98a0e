#pragma once

#include <QString>
#include <QtGlobal>

namespace ombrix {

// The update service's answer to a firmware query.
struct UpdateInfo {
    qint64 codeErreur = -1; // 0: answered without error; -1: local failure; otherwise the service's code or HTTP status
    QString msgErreur;
    bool majDisponible = false;
    QString urlFichier; // path of the firmware file under the download base
};

} // namespace ombrix
