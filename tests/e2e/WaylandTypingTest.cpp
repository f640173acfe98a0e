#include "../support/ChildProcess.h"
#include "../support/TestApplication.h"

#include "testkit/SwaySession.h"

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <csignal>

using namespace ombrix::e2e;
using ombrix::test::SuiteApplication;
using ombrix::testsupport::FootCapture;
using ombrix::testsupport::runProgram;
using ombrix::testsupport::SwaySession;
using ombrix::testsupport::waitUntil;

namespace {

struct Layout {
    const char* xkbName;
    const char* displayName; // as sway names the active layout
};
// Shown in the listing of the cases, which names each CTest test.
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.xkbName; }

// The whole program on a real Wayland compositor and no X server: headless sway with a given
// keyboard layout, foot as the focused application, the simulated reader and the monitor.
class WaylandTypingTest : public ::testing::TestWithParam<Layout> {
protected:
    static void SetUpTestSuite() { SuiteApplication::start(); }
    static void TearDownTestSuite() { SuiteApplication::stop(); }

    void SetUp() override
    {
        ASSERT_TRUE(home.root.isValid());
        QString error;
        ASSERT_TRUE(sway.start(GetParam().xkbName, &error)) << error.toStdString();
    }
    void TearDown() override
    {
        if (monitor)
            monitor->terminate();
        monitor.reset();
        reader.reset();
    }

    QProcessEnvironment environment() const
    {
        return sway.environmentIn(home.environment());
    }

    void storeSettings(const QList<std::pair<QString, QVariant>>& values)
    {
        home.storeSettings(values);
    }

    // ending: the line ending the reader puts after each scan.
    void startConnected(const QString& ending = "none")
    {
        ASSERT_NO_FATAL_FAILURE(startReaderSim(reader, home, {"--ending", ending}));
        monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, environment());
        ASSERT_GE(monitor->waitForLine("📱 Device info received"), 0) << monitor->output().toStdString();
    }

    TemporaryHome home;
    SwaySession sway;
    std::unique_ptr<ChildProcess> reader;
    std::unique_ptr<ChildProcess> monitor;
};

TEST_P(WaylandTypingTest, ScansAreTypedExactlyThroughTheVirtualKeyboardAndTheLayoutIsGivenBack)
{
    startConnected("crlf");
    EXPECT_EQ(monitor->count("⌨️ Keyboard output: Wayland virtual keyboard"), 1) << monitor->output().toStdString();
    EXPECT_EQ(monitor->count("✅ Autorisations d'accessibilité déjà accordées"), 1);

    FootCapture foot(sway, home.root.path());
    QString error;
    ASSERT_TRUE(foot.start({}, &error)) << error.toStdString();

    // Accents, Greek, the euro sign, an emoji and a combining mark, the reader's CR LF (one line
    // break, one Return), then the default line feed as another Return (the terminal receives CR
    // for each). Two scans: the second one shows that nothing is lost at the start of a later run.
    const QString scan = QString::fromUtf8("Ça coûte 20 € — Ωμέγα 😀 e\xCC\x81t\xC3\xA9");
    reader->writeLine(scan);
    QByteArray expected = scan.toUtf8() + "\r\r";
    ASSERT_EQ(foot.waitForBytes(expected.size()), expected) << monitor->output().toStdString();
    reader->writeLine("ABC-123 azerty AZERTY qwerty QWERTY 1234567890 & < > @ #");
    expected += "ABC-123 azerty AZERTY qwerty QWERTY 1234567890 & < > @ #\r\r";
    EXPECT_EQ(foot.waitForBytes(expected.size()), expected) << monitor->output().toStdString();

    // The user's layout is the seat's keymap again once the scan is typed.
    EXPECT_TRUE(waitUntil([&] { return sway.keyboardLayouts() == QStringList{GetParam().displayName}; }, 10000))
        << sway.keyboardLayouts().join(", ").toStdString();
}

TEST_P(WaylandTypingTest, ClipboardModeServesTheScanToANativeClientAndPastesIt)
{
    storeSettings({{"KeyboardMode", false}, {"ClipboardMode", true}, {"SendLF", false}});
    startConnected();
    FootCapture foot(sway, home.root.path());
    QString error;
    ASSERT_TRUE(foot.start("[key-bindings]\nclipboard-paste=Control+v\n", &error)) << error.toStdString();

    const QString scan = QString::fromUtf8("Presse-papiers : ünïcödé ✓ 12345");
    reader->writeLine(scan);
    ASSERT_GE(monitor->waitForLine("📋 Using clipboard mode for: " + scan + "..."), 0) << monitor->output().toStdString();
    EXPECT_EQ(foot.waitForBytes(scan.toUtf8().size()), scan.toUtf8()) << monitor->output().toStdString();

    bool ok = false;
    const QByteArray clipboard = runProgram("wl-paste", {"--no-newline"}, sway.environment(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(QString::fromUtf8(clipboard), scan);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WaylandTypingTest,
                         ::testing::Values(Layout{"us", "English (US)"}, Layout{"fr", "French"}),
                         [](const auto& info) { return std::string(info.param.xkbName); });

} // namespace
