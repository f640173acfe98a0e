// The whole program typing through the RemoteDesktop portal of a real desktop: run inside
// desktop-session (GNOME or KDE, their own portal backends), a native GTK 4 text field has the
// focus, the simulated reader scans, and the field must receive exactly what was scanned.
#include "support/ChildProcess.h"
#include "support/TestApplication.h"

#include "testkit/XSession.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>

using namespace ombrix::e2e;
using ombrix::test::SuiteApplication;
using ombrix::testsupport::waitUntil;

namespace {

constexpr int kTypingTimeoutMs = 120000;

class DesktopTypingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SuiteApplication::start(); }
    static void TearDownTestSuite() { SuiteApplication::stop(); }

    void SetUp() override
    {
        desktop = qEnvironmentVariable("OMBRIX_DESKTOP");
        if (desktop.isEmpty())
            GTEST_SKIP() << "not inside a desktop session (run through tests/desktops/desktop-session)";
        ASSERT_TRUE(home.root.isValid());
        fieldFile = home.root.path() + QStringLiteral("/field.txt");
        field = std::make_unique<ChildProcess>(tool("text-field"), QStringList{fieldFile},
                                               QProcessEnvironment::systemEnvironment());
        ASSERT_TRUE(field->started());
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(fieldFile + QStringLiteral(".focus")); }, 60000))
            << "the text field never had the keyboard focus on " << desktop.toStdString();
        ASSERT_NO_FATAL_FAILURE(startReaderSim(reader, home, {"--ending", "none"}));
    }
    void TearDown() override
    {
        if (monitor)
            monitor->terminate();
        monitor.reset();
        reader.reset();
        field.reset();
    }

    static QString tool(const QString& name)
    {
        return qEnvironmentVariable("OMBRIX_DESKTOP_TOOLS") + u'/' + name;
    }

    // The monitor in the desktop's session (its display, bus and portal) with a home of its own;
    // returns once the portal granted the keyboard and the reader is known.
    void startMonitor()
    {
        QProcessEnvironment env = home.environment();
        const QProcessEnvironment session = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY",
                                 "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP"})
            env.insert(QString::fromLatin1(name), session.value(QString::fromLatin1(name)));
        env.remove("DISPLAY");
        // No window of ours on the desktop: the settings window must not take the field's focus.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, env);
        ASSERT_GE(monitor->waitForLine("✅ RemoteDesktop portal: keyboard session granted", 90000), 0)
            << monitor->output().toStdString();
        ASSERT_GE(monitor->waitForLine("📱 Device info received"), 0) << monitor->output().toStdString();
    }

    QString fieldText() const { return readFile(fieldFile); }
    // Waits until the field holds `expected`, or holds more than its length (a wrong text).
    bool fieldReaches(const QString& expected)
    {
        return waitUntil([&] { return fieldText().size() >= expected.size(); }, kTypingTimeoutMs)
               && waitUntil([&] { return fieldText() == expected; }, 3000);
    }

    QString desktop;
    TemporaryHome home;
    QString fieldFile;
    std::unique_ptr<ChildProcess> field;
    std::unique_ptr<ChildProcess> reader;
    std::unique_ptr<ChildProcess> monitor;
};

// The session's first keys: a new session of some desktops loses them unless warmed up.
TEST_F(DesktopTypingTest, TheFirstScanOfASessionArrivesWholeInOrderWithShiftDigitsAndPunctuation)
{
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    const QString scan = QStringLiteral("xyz1 XYZ! aBcDeF 0123456789 !@#$%^&*()-_=+[]{};:'\",.<>/?\\|`~ End");
    reader->writeLine(scan);
    EXPECT_TRUE(fieldReaches(scan + u'\n')) << "field: " << fieldText().toStdString() << "\nmonitor:\n"
                                            << monitor->output().toStdString();
}

TEST_F(DesktopTypingTest, LongScansInARowEachEndWithOneReturn)
{
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    QStringList scans;
    const QString alphabet = QStringLiteral("AbC dEf 123 ;:!? ");
    for (int i = 0; i < 3; ++i)
        scans.append(QStringLiteral("LONG%1 ").arg(i) + alphabet.repeated(15));
    for (int i = 0; i < 6; ++i)
        scans.append(QStringLiteral("short-%1").arg(i));
    // The reader sends no line ending: a scan is what comes before a pause, so each is sent once
    // the previous one is typed.
    QString expected;
    for (const QString& scan : scans) {
        reader->writeLine(scan);
        expected += scan + u'\n';
        ASSERT_TRUE(fieldReaches(expected)) << "field: " << fieldText().toStdString() << "\nmonitor:\n"
                                            << monitor->output().toStdString();
    }
}

// A character the layout lacks would be dropped by the desktop: the scan is refused whole, the
// console says why, and the next scan is typed.
TEST_F(DesktopTypingTest, AScanWithACharacterOutsideTheLayoutIsRefusedWholeAndTheNextIsTyped)
{
    ASSERT_NO_FATAL_FAILURE(startMonitor());
    reader->writeLine(QString::fromUtf8("café"));
    ASSERT_GE(monitor->waitForLine(QString::fromUtf8("⌨️ Not typed (the keyboard layout has no key for 'é' (U+00E9)): "
                                                     "\"café")),
              0)
        << monitor->output().toStdString();
    reader->writeLine(QStringLiteral("next"));
    EXPECT_TRUE(fieldReaches(QStringLiteral("next\n"))) << "field: " << fieldText().toStdString() << "\nmonitor:\n"
                                                        << monitor->output().toStdString();
}

} // namespace
