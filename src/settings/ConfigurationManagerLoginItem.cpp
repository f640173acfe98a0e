// The login item's side of the settings store: registering, unregistering and checking the
// autostart entry that "LaunchAtStartup" asks for, with the fallback call when that fails.
#include "settings/ConfigurationManager.h"

#include "core/Console.h"
#include "core/ProgramNames.h"
#include "core/QtMainLoop.h"
#include "core/Text.h"

#include <QCoreApplication>

namespace ombrix {

namespace {

// A function-local static holds the shared loop, created on first need, so it is not tied to any
// one ConfigurationManager.
std::unique_ptr<QtMainLoop>& applicationLoopSlot()
{
    static std::unique_ptr<QtMainLoop> loop;
    return loop;
}

void destroyApplicationLoop()
{
    applicationLoopSlot().reset();
}

// The application's main loop for instances built without one; it lives as long as the
// application object, so a check scheduled by a store outlives that store.
MainLoop* applicationLoop()
{
    auto& loop = applicationLoopSlot();
    // Without an application object no loop is created and nullptr is returned, so the delayed
    // post-registration check is skipped.
    if (!loop && QCoreApplication::instance()) {
        loop = std::make_unique<QtMainLoop>();
        // The loop is created only when the slot is empty, so the post routine is added once. Qt
        // runs it when the application object is destroyed, and it releases the loop then.
        qAddPostRoutine(destroyApplicationLoop);
    }
    return loop.get();
}

} // namespace

void ConfigurationManager::applyLaunchAtStartup(bool enabled)
{
    // The status is read once and decides whether anything needs doing. A registration that
    // already matches the wish is only logged.
    const LoginItemStatus status = loginItem_.status();
    consoleLine(QStringLiteral("Current SMAppService status: %1").arg(describeLoginItemStatus(status)));

    if (enabled) {
        if (status == LoginItemStatus::enabled) {
            consoleLine(QStringLiteral("App is already registered for launch at startup"));
            return;
        }
        if (const auto error = loginItem_.registerLoginItem()) {
            runFailureSequence(QStringLiteral("register"), *error, enabled);
            return;
        }
        consoleLine(QStringLiteral("Successfully registered app for launch at startup"));
        MainLoop* loop = mainLoop_ ? mainLoop_ : applicationLoop();
        if (loop) {
            // The init-capture copies loginItem_, so the check half a second later does not use
            // this instance, which may be destroyed by then.
            loop->postAfter(0.5, [service = loginItem_] {
                const LoginItemStatus after = service.status();
                consoleLine(QStringLiteral("Post-registration status: %1").arg(describeLoginItemStatus(after)));
                if (after != LoginItemStatus::enabled)
                    consoleLine(QStringLiteral("WARNING: Registration appeared to succeed but status is not enabled"));
            });
        }
        return;
    }

    // Any status other than notRegistered, enabled included, goes on to unregistering.
    if (status == LoginItemStatus::notRegistered) {
        consoleLine(QStringLiteral("App is already not registered for launch at startup"));
        return;
    }
    if (const auto error = loginItem_.unregisterLoginItem()) {
        runFailureSequence(QStringLiteral("unregister"), *error, enabled);
        return;
    }
    consoleLine(QStringLiteral("Successfully unregistered app from launch at startup"));
}

// Logs the error's fields and then tries the legacy call with the same wish. The legacy outcome is
// only logged, and the caller learns nothing of it.
void ConfigurationManager::runFailureSequence(const QString& verb, const LoginItemError& error, bool enabled)
{
    consoleLine(QStringLiteral("ERROR: Failed to %1 launch at startup: %2").arg(verb, error.text()));
    consoleLine(QStringLiteral("Error details: %1").arg(error.description));
    consoleLine(QStringLiteral("NSError domain: %1, code: %2").arg(error.domain).arg(error.code));
    consoleLine(QStringLiteral("NSError description: %1").arg(error.description));
    consoleLine(QStringLiteral("Falling back to legacy launch at startup method"));
    setLaunchAtStartupLegacy(enabled);
}

void ConfigurationManager::setLaunchAtStartupLegacy(bool enabled)
{
    consoleLine(QStringLiteral("Using legacy method with bundle identifier: %1").arg(programNames::bundleIdentifier));
    const QString word = enabled ? QStringLiteral("enable") : QStringLiteral("disable");
    // The bool result picks the message, and "%1d" forms "enabled" or "disabled".
    if (loginItem_.setEnabledLegacy(enabled))
        consoleLine(QStringLiteral("Legacy method: Successfully %1d launch at startup").arg(word));
    else
        consoleLine(QStringLiteral("ERROR: Legacy method failed to %1 launch at startup").arg(word));
}

bool ConfigurationManager::isCurrentlyInLoginItems() const
{
    const LoginItemStatus status = loginItem_.status();
    consoleLine(QStringLiteral("Current SMAppService status check: %1").arg(describeLoginItemStatus(status)));
    return status == LoginItemStatus::enabled;
}

void ConfigurationManager::verifyLaunchAtStartupStatus()
{
    // Here a missing wish reads as the store's missing boolean, false: nothing was asked for.
    const bool wish = storedBool(settingKey(Setting::LaunchAtStartup)).value_or(false);
    // This also logs the status it found.
    const bool registered = isCurrentlyInLoginItems();
    consoleLine(QStringLiteral("Launch at startup verification:"));
    consoleLine(QStringLiteral("- User preference: %1").arg(boolText(wish)));
    consoleLine(QStringLiteral("- Actually registered: %1").arg(boolText(registered)));
    // Only a mismatch calls applyLaunchAtStartup, which may log an already-matching state and
    // change nothing.
    if (wish && !registered) {
        consoleLine(QStringLiteral("MISMATCH: User wants auto-startup but app is not registered. Attempting to fix..."));
        applyLaunchAtStartup(true);
    } else if (registered && !wish) {
        consoleLine(QStringLiteral("MISMATCH: User doesn't want auto-startup but app is registered. Attempting to fix..."));
        applyLaunchAtStartup(false);
    } else {
        consoleLine(QStringLiteral("Launch at startup status is consistent"));
    }
}

} // namespace ombrix
