/*
 * Records each Notify call made to this object over D-Bus under the desktop notification
 * interface, in arrival order, so a test can check exactly what was sent.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <vector>

namespace ombrix::testsupport {

// Stands in for the desktop's notification service and records every Notify call.
class RecordingNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Call {
        QString appName;
        uint replacesId;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout;
    };
    // Grows by one entry per Notify call and is never cleared here.
    std::vector<Call> calls;

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout)
    {
        calls.push_back({appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout});
        // The id returned is the count after the push: the first call gets 1, the second 2.
        // replacesId is recorded but never used to pick the id.
        return static_cast<uint>(calls.size());
    }
};

} // namespace ombrix::testsupport
