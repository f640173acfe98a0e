#pragma once

#include "core/ReaderSession.h"

#include <QString>

namespace ombrix {

// The settings window's reader update button at each step of an update: its title (translated
// in the context "UpdateStatusView") and whether it can be clicked.
namespace updateButton {

inline QString idleTitle()
{
    return QStringLiteral("Rechercher les mises à jour du lecteur");
}

inline QString title(ReaderSession::UpdateStep step)
{
    switch (step) {
    case ReaderSession::UpdateStep::checking:
        return QStringLiteral("Vérification...");
    case ReaderSession::UpdateStep::downloading:
        return QStringLiteral("Téléchargement...");
    case ReaderSession::UpdateStep::installing:
        return QStringLiteral("Installation...");
    case ReaderSession::UpdateStep::idle:
    case ReaderSession::UpdateStep::installed:
        break;
    }
    return idleTitle();
}

inline bool enabled(ReaderSession::UpdateStep step)
{
    return step == ReaderSession::UpdateStep::idle || step == ReaderSession::UpdateStep::installed;
}

} // namespace updateButton

} // namespace ombrix
