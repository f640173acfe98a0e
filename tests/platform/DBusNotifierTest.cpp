#include "platform/dbus/DBusNotifier.h"

#include "support/RecordingNotificationService.h"
#include "support/PrivateBus.h"
#include "testkit/XSession.h"
#include "support/TestApplication.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QProcess>
#include <QUuid>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace ombrix {
namespace {

// A private session bus for the whole suite, so no real desktop sees these notifications.
class DBusNotifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus_ = std::make_unique<testsupport::PrivateBus>();
        address_ = bus_->start();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
        test::SuiteApplication::start();
    }
    static void TearDownTestSuite()
    {
        test::SuiteApplication::stop();
        bus_.reset();
    }

    static void spin() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

    inline static std::unique_ptr<testsupport::PrivateBus> bus_;
    inline static QString address_;
};

TEST_F(DBusNotifierTest, EachNotificationIsOneNotifyCallWithItsOwnIdentifier)
{
    ASSERT_FALSE(address_.isEmpty()) << "dbus-daemon gave no address";
    DBusNotifier notifier;

    // Nobody serves notifications yet: the failure is ignored and leaves nothing behind.
    notifier.notify(QStringLiteral("OMBRIX Monitor"), QStringLiteral("lost"));

    QDBusConnection service = QDBusConnection::connectToBus(address_, QStringLiteral("notification-service"));
    ASSERT_TRUE(service.isConnected());
    testsupport::RecordingNotificationService recorder;
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &recorder,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));

    notifier.notify(QStringLiteral("OMBRIX Monitor"), QStringLiteral("Device connected on port /dev/ttyACM0"));
    notifier.notify(QStringLiteral("OMBRIX Monitor"), QStringLiteral("Device disconnected"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder.calls.size() >= 2; }, 30000, spin));
    // Anything late (a third call) would show up here.
    testsupport::waitUntil([] { return false; }, 300, spin);
    ASSERT_EQ(recorder.calls.size(), 2u);

    const QStringList bodies{QStringLiteral("Device connected on port /dev/ttyACM0"), QStringLiteral("Device disconnected")};
    QStringList identifiers;
    for (size_t i = 0; i < recorder.calls.size(); ++i) {
        const auto& call = recorder.calls[i];
        EXPECT_EQ(call.appName, QStringLiteral("OMBRIX Monitor"));
        EXPECT_EQ(call.summary, QStringLiteral("OMBRIX Monitor"));
        EXPECT_EQ(call.body, bodies[static_cast<qsizetype>(i)]);
        EXPECT_EQ(call.replacesId, 0u);
        EXPECT_TRUE(call.actions.isEmpty());
        EXPECT_EQ(call.expireTimeout, -1);
        EXPECT_EQ(call.hints.value(QStringLiteral("sound-name")).toString(), QStringLiteral("message-new-instant"));
        const QString id = call.hints.value(QStringLiteral("x-ombrix-id")).toString();
        EXPECT_FALSE(QUuid::fromString(id).isNull()) << id.toStdString();
        identifiers << id;
    }
    EXPECT_NE(identifiers[0], identifiers[1]);
    service.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
}

} // namespace
} // namespace ombrix

