#pragma once

#include <QString>

namespace ombrix::alertButtons {

// The buttons of the update flows' alerts.
inline const QString kOk = QStringLiteral("OK");
inline const QString kYes = QStringLiteral("Oui");
inline const QString kNo = QStringLiteral("Non");

} // namespace ombrix::alertButtons
