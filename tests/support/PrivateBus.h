#pragma once

#include "testkit/XSession.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

// A private session bus that starts no service on demand, so that a service a test plays (a
// portal, a notification daemon) is the only one answering, never the machine's own.
namespace ombrix::testsupport {

class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus()
    {
        killProcess(process_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the bus; its address, empty when it did not start.
    QString start()
    {
        if (!dir_.isValid())
            return QString();
        QFile config(dir_.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return QString();
        config.write("<busconfig><type>session</type><listen>unix:dir=" + QFile::encodeName(dir_.path())
                     + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                       "<allow own=\"*\"/></policy></busconfig>");
        config.close();
        process_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                                       QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        QByteArray address;
        waitUntil([&] {
            process_.waitForReadyRead(100);
            address += process_.readAllStandardOutput();
            return address.contains('\n') || process_.state() == QProcess::NotRunning;
        });
        address_ = QString::fromUtf8(address.trimmed());
        return address_;
    }
    QString address() const { return address_; }

private:
    QTemporaryDir dir_;
    QProcess process_;
    QString address_;
};

} // namespace ombrix::testsupport
