/*
 * Asks a reader for its version and serial number, then reports both to the owner's delegate.
 * scheduleRequest arms a delayed requestDeviceInfo. That call clears both values, writes the
 * version request at once and the serial request 0.2 s later, and arms a 2 s timeout. Each answer
 * handler stores its value and reports once the other value is non-empty as well; the timeout
 * fills in defaults for whatever is still empty and reports. notifyDeviceInfo clears the
 * requesting flag and cancels the timeout, so the timeout does nothing after a report; cancel
 * stops all three timers.
 */
#include "serial/DeviceInfoExchange.h"

#include "core/Console.h"
#include "serial/OpenLink.h"
#include "serial/ReaderProtocol.h"
#include "serial/SerialCommunicator.h"

namespace ombrix {

namespace {

// Delays in seconds for the loop's one-shot timers: the wait before asking, the gap between the
// two requests, and the wait before defaults apply.
constexpr double deviceInfoDelay = 0.5;
constexpr double serialRequestDelay = 0.2;
constexpr double deviceInfoTimeoutDelay = 2.0;

// Reported in place of an answer that never came or came empty; notifyDeviceInfo then marks the
// value as a default.
const QString defaultVersion = QStringLiteral("1.00");
const QString defaultSerialNumber = QStringLiteral("7000000");

} // namespace

DeviceInfoExchange::DeviceInfoExchange(MainLoop& mainLoop, OpenLink& openLink, SerialCommunicator& communicator)
    : loop(mainLoop), link(openLink), owner(communicator)
{
}

void DeviceInfoExchange::scheduleRequest()
{
    // The lifetime guard makes the callback do nothing once this exchange is destroyed.
    deviceInfoRequestTimer = loop.oneShot(deviceInfoDelay, lifetime.guard([this] { requestDeviceInfo(); }));
}

void DeviceInfoExchange::cancel()
{
    deviceInfoRequestTimer.cancel();
    serialRequestTimer.cancel();
    deviceInfoTimeoutTimer.cancel();
    // The flag feeds the link's receive mode, so clearing it also stops incoming lines being
    // assembled as answers.
    isRequestingDeviceInfo = false;
}

void DeviceInfoExchange::requestDeviceInfo()
{
    // Without an open port nothing is written or armed, and the requesting flag keeps its earlier
    // value.
    if (!link.isOpen()) {
        consoleLine(QStringLiteral("❌ Cannot request device info - not connected"));
        return;
    }
    consoleLine(QStringLiteral("📱 Requesting device version and serial number..."));
    isRequestingDeviceInfo = true;
    // Cleared first so a value from an earlier session cannot pair with a fresh answer and set off
    // an early report.
    deviceVersion_.clear();
    deviceSerialNumber_.clear();
    link.writeData(protocol::versionRequest);
    // The version request goes now and the serial request 0.2 s later, so the two answers come one
    // after the other; the 2 s timeout counts from this moment.
    serialRequestTimer = loop.oneShot(serialRequestDelay, lifetime.guard([this] { link.writeData(protocol::serialRequest); }));
    deviceInfoTimeoutTimer = loop.oneShot(deviceInfoTimeoutDelay, lifetime.guard([this] { deviceInfoTimeout(); }));
}

void DeviceInfoExchange::handleVersionAnswer(const QString& value)
{
    deviceVersion_ = value;
    const QString note = deviceVersion_.isEmpty() ? QStringLiteral("(vide, sera 1.00 par défaut)") : QString();
    consoleLine(QStringLiteral("📱 Device version received: '%1' %2").arg(deviceVersion_, note));
    // The report waits for the second answer: a version first waits, and the serial that follows
    // sends the report. An empty answer counts as not yet come.
    if (!deviceSerialNumber_.isEmpty())
        notifyDeviceInfo();
}

void DeviceInfoExchange::handleSerialAnswer(const QString& value)
{
    deviceSerialNumber_ = value;
    consoleLine(QStringLiteral("📱 Device serial received: %1").arg(deviceSerialNumber_));
    if (!deviceVersion_.isEmpty())
        notifyDeviceInfo();
}

void DeviceInfoExchange::deviceInfoTimeout()
{
    // After a report the flag is false, so a timeout that still fires does nothing.
    if (!isRequestingDeviceInfo)
        return;
    const bool versionMissing = deviceVersion_.isEmpty();
    const bool serialMissing = deviceSerialNumber_.isEmpty();
    if (versionMissing) {
        consoleLine(QStringLiteral("⏱️ Timeout version - utilisation de la version par défaut 1.00"));
        deviceVersion_ = defaultVersion;
    }
    if (serialMissing) {
        consoleLine(QStringLiteral("⏱️ Timeout numéro de série - utilisation du numéro par défaut 7000000"));
        deviceSerialNumber_ = defaultSerialNumber;
    }
    // Example: the version came but the serial did not. The version is kept, the serial becomes
    // the default, and the report marks the serial as defaulted, so deviceSerialNumberAnswered is
    // false although the stored text is no longer empty.
    notifyDeviceInfo(versionMissing, serialMissing);
}

void DeviceInfoExchange::notifyDeviceInfo(bool versionDefaulted, bool serialDefaulted)
{
    // A value counts as a default when the timeout filled it in or when the reader answered it
    // empty.
    const bool versionDefault = versionDefaulted || deviceVersion_.isEmpty();
    const bool serialDefault = serialDefaulted || deviceSerialNumber_.isEmpty();
    const QString version = deviceVersion_.isEmpty() ? defaultVersion : deviceVersion_;
    const QString serial = deviceSerialNumber_.isEmpty() ? defaultSerialNumber : deviceSerialNumber_;
    deviceVersionAnswered_ = !versionDefault;
    deviceSerialAnswered_ = !serialDefault;
    const QString mark = QStringLiteral(" (défaut)");
    consoleLine(QStringLiteral("📱 Notifying delegate with device info - Version: %1%2, Serial: %3%4")
                    .arg(version, versionDefault ? mark : QString(), serial, serialDefault ? mark : QString()));
    // owner is captured by reference and the strings by value, because posted work runs later.
    owner.post([&owner = owner, version, serial](SerialCommunicatorDelegate& d) {
        d.serialCommunicatorDidReceiveDeviceInfo(owner, version, serial);
    });
    isRequestingDeviceInfo = false;
    deviceInfoTimeoutTimer.cancel();
}

} // namespace ombrix
