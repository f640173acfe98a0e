#pragma once

#include "platform/Alerts.h"

namespace ombrix {

// Alerts as Qt message boxes, titled "OMBRIX Monitor".
class QtAlerts final : public Alerts {
public:
    int runModal(AlertStyle style, const QString& message, const QString& informativeText,
                 const QStringList& buttons) override;
};

} // namespace ombrix
