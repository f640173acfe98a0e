#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace ombrix {

enum class AlertStyle { informational, warning, critical };

// Modal alerts with a message, an informative text and buttons; returns the pressed button.
class Alerts {
public:
    virtual ~Alerts() = default;

    // Shows the alert and waits for a button; returns its index in buttons.
    virtual int runModal(AlertStyle style, const QString& message, const QString& informativeText,
                         const QStringList& buttons) = 0;
};

// The desktop's alerts (message boxes titled "OMBRIX Monitor").
std::unique_ptr<Alerts> createAlerts();

} // namespace ombrix
