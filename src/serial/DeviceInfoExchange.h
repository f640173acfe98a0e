#pragma once

#include "core/MainLoop.h"

#include <QString>

namespace ombrix {

class OpenLink;
class SerialCommunicator;

// Asks the identified reader for its firmware version and serial number and reports both once
// answered, or with defaults for what did not come within 2 s. Part of SerialCommunicator.
class DeviceInfoExchange {
public:
    DeviceInfoExchange(MainLoop& loop, OpenLink& link, SerialCommunicator& owner);
    DeviceInfoExchange(const DeviceInfoExchange&) = delete;
    DeviceInfoExchange& operator=(const DeviceInfoExchange&) = delete;

    // The request, a moment after the reader was reported connected.
    void scheduleRequest();
    void requestDeviceInfo();
    void handleVersionAnswer(const QString& value);
    void handleSerialAnswer(const QString& value);
    // The port closes: nothing more is asked or awaited.
    void cancel();

    // An answer is awaited: version and serial-number texts are the reader's answers.
    bool isRequesting() const { return isRequestingDeviceInfo; }
    QString deviceVersion() const { return deviceVersion_; }
    QString deviceSerialNumber() const { return deviceSerialNumber_; }
    bool deviceVersionAnswered() const { return deviceVersionAnswered_; }
    bool deviceSerialNumberAnswered() const { return deviceSerialAnswered_; }

private:
    void deviceInfoTimeout();
    // The timeout's report marks the values it filled in as defaults.
    void notifyDeviceInfo(bool versionDefaulted = false, bool serialDefaulted = false);

    MainLoop& loop;
    OpenLink& link;
    SerialCommunicator& owner;
    Timer deviceInfoRequestTimer;
    Timer serialRequestTimer;
    Timer deviceInfoTimeoutTimer;
    bool isRequestingDeviceInfo = false;
    QString deviceVersion_;
    QString deviceSerialNumber_;
    bool deviceVersionAnswered_ = false;
    bool deviceSerialAnswered_ = false;
    LifetimeGuard lifetime; // last member: tasks of a destroyed exchange do nothing
};

} // namespace ombrix
