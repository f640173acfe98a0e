/*
 * End-to-end tests of the reader update that runs at start-up. A real HTTPS server answers the
 * update check and serves the firmware. The reader simulator plays a 2.10 device, and the monitor
 * runs on a private X display, where its alerts are answered with Return through xdotool. Progress
 * is judged from the monitor's output lines: each wait starts at the index an earlier wait
 * returned, so the order of events is checked as well as their presence.
 */
#include "../support/ChildProcess.h"

#include "testkit/HttpsTestServer.h"
#include "testkit/TestCertificates.h"
#include "testkit/XSession.h"
#include "../support/TestApplication.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>

#include <gtest/gtest.h>

#include <csignal>

using namespace ombrix::e2e;
using ombrix::test::HttpsTestServer;
using ombrix::test::TestCertificates;
using ombrix::testsupport::runProgram;
using ombrix::testsupport::waitUntil;
using ombrix::testsupport::Xvfb;

namespace {

// Responses are registered under these exact paths, and the update-check requests are counted by
// comparing against kQuery.
const QString kQuery = QStringLiteral("/fichiers/ombrix/maj.php");
const QString kFirmwarePath = QStringLiteral("/fichiers/ombrix/maj/fw_2.11.bin");

// The start-up update flow end to end: the monitor under a private X display, the simulated
// reader 2.10, and the update service on a real HTTPS server that the monitor trusts through
// OMBRIX_EXTRA_CA_FILE. "Oui" is pressed in the real alert.
class FirmwareUpdateTest : public ::testing::Test {
protected:
    // The HTTPS test server runs a Qt event loop on its thread, which needs an application object
    // for the whole suite.
    static void SetUpTestSuite()
    {
        ombrix::test::SuiteApplication::start();
    }
    static void TearDownTestSuite() { ombrix::test::SuiteApplication::stop(); }

    void TearDown() override
    {
        // The monitor is stopped here; the reader and the display are left to the members'
        // destructors.
        if (monitor)
            monitor->terminate();
    }

    // Presses Return in the alert (a window titled exactly "OMBRIX Monitor") until the monitor
    // prints `after`, from line `from` on.
    bool answerAlert(const QString& after, qsizetype from)
    {
        // Each round presses Return in a visible alert and then gives the monitor 500 ms to print
        // `after`, within a 60 s deadline. Repeating the press covers an alert that was shown
        // before it took keys.
        return waitUntil([&] {
            runProgram("xdotool", {"search", "--onlyvisible", "--name", "^OMBRIX Monitor$", "windowfocus", "--sync",
                                   "key", "Return"},
                       environment, nullptr, 10000);
            // Searching from `from` keeps a matching line printed before the alert from counting
            // as the answer.
            return monitor->waitForLine(after, 500, from) >= 0;
        }, 60000);
    }

    // Members are destroyed in reverse order, so the monitor and the reader go before the display,
    // and the display goes before the temporary home.
    TemporaryHome home;
    Xvfb xvfb;
    QProcessEnvironment environment;
    std::unique_ptr<ChildProcess> reader;
    std::unique_ptr<ChildProcess> monitor;
};

TEST_F(FirmwareUpdateTest, StartupUpdateInstallsTheServedFileAndTheReaderReturnsUpdated)
{
    TestCertificates certificates;
    ASSERT_TRUE(certificates.ok()) << certificates.error().toStdString();
    HttpsTestServer server(certificates.serverCertificate(), certificates.serverKey());
    ASSERT_TRUE(server.listening()) << server.error().toStdString();
    // The firmware is random on each run, so the byte comparison below proves an exact transfer
    // rather than a lucky pattern.
    QByteArray firmware(3000, '\0');
    for (char& byte : firmware)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    // The check answer announces an update with a relative url, which the monitor must fetch from
    // this server.
    server.setResponse(kQuery, {200, R"({"code_erreur":0,"msg_erreur":"OK","maj":"true","url":"/maj/fw_2.11.bin"})",
                                "application/json"});
    server.setResponse(kFirmwarePath, {200, firmware});

    ASSERT_TRUE(home.root.isValid());
    QString error;
    ASSERT_TRUE(xvfb.start({}, &error)) << error.toStdString();
    // The server URL is stored before the monitor starts, so the monitor reads it at launch.
    home.storeSettings({{"UpdateServerBaseURL", server.baseUrl()}});
    environment = home.environment();
    environment.insert("DISPLAY", xvfb.display());
    environment.insert("OMBRIX_EXTRA_CA_FILE", certificates.authorityFile());
    // Without this variable the monitor uses the X display given in DISPLAY, and its alerts become
    // real windows for xdotool.
    environment.remove("QT_QPA_PLATFORM");

    const QString received = home.root.filePath("received-firmware.bin");
    // The simulator reports 2.10, writes what it receives to `received`, and comes back as 2.11
    // one second after its restart.
    ASSERT_NO_FATAL_FAILURE(startReaderSim(reader, home, {"--firmware-version", "2.10", "--firmware-out", received,
                                                          "--next-version", "2.11", "--restart-delay", "1"}));
    monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, environment);

    const qsizetype available = monitor->waitForLine("✅ Mise à jour du lecteur disponible!", 60000);
    ASSERT_GE(available, 0) << monitor->output().toStdString();
    // A timeout of 0 only looks at output already collected: the check message must come before
    // the availability line.
    EXPECT_GE(monitor->waitForLine("🔄 Vérification automatique de mise à jour du lecteur v2.10...", 0), 0);
    ASSERT_TRUE(answerAlert("🔄 Starting update installation from file:", available)) << monitor->output().toStdString();

    // Waits that start at `available` only accept lines printed after the alert was answered.
    const qsizetype sent = monitor->waitForLine("🔄 Update file sent completely", 60000, available);
    ASSERT_GE(sent, 0) << monitor->output().toStdString();
    ASSERT_GE(reader->waitForLine("reader-sim: firmware received: 3000 bytes, written to", 30000), 0)
        << reader->output().toStdString();
    QFile file(received);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), firmware) << "the reader holds exactly the file that was served";
    ASSERT_GE(reader->waitForLine("reader-sim: plugged", 30000), 0) << reader->output().toStdString();

    // The success alert waits for its button; the reader comes back meanwhile as 2.11.
    ASSERT_TRUE(answerAlert("🔄 Closing connection to trigger auto-reconnect...", sent));
    const qsizetype back = monitor->waitForLine("📱 Device info received - Version: 2.11", 60000, sent);
    ASSERT_GE(back, 0) << monitor->output().toStdString();
    // The version check that follows a fresh update must be skipped. This is shown both by the
    // message and by the single request counted below.
    ASSERT_GE(monitor->waitForLine("🔄 Vérification ignorée - mise à jour vient d'être effectuée", 10000, back), 0)
        << monitor->output().toStdString();
    int queries = 0;
    for (const auto& request : server.requests())
        queries += request.path == kQuery;
    EXPECT_EQ(queries, 1) << "the check after the update is skipped";
    // The skip message has different wording, so only the start-up check matches this prefix.
    EXPECT_EQ(monitor->count("🔄 Vérification automatique de mise à jour du lecteur"), 1);

    const QString downloaded = home.home() + "/Documents/OmbrixMonitor/Updates/fw_2.11.bin";
    // The log file is named after the current date.
    const QString log = readFile(home.logDir() + "/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
    qsizetype at = 0;
    for (const QString& line : {QStringLiteral("[INFO] Automatic reader update check started for version 2.10"),
                                QStringLiteral("[INFO] Reader update available, showing alert"),
                                QStringLiteral("[INFO] Starting reader update download..."),
                                "[INFO] Reader update downloaded successfully: " + downloaded,
                                "[INFO] Update installation started from file: " + downloaded}) {
        // Each expected line is searched from where the previous one was found. The max keeps `at`
        // in place when a line is missing (found is -1), so the later lines are still checked.
        const qsizetype found = log.indexOf(line, at);
        EXPECT_GE(found, 0) << "log lacks, in order: " << line.toStdString() << "\n" << log.toStdString();
        at = std::max(at, found);
    }

    monitor->signal(SIGTERM);
    // The monitor is expected to handle SIGTERM and exit with code 0.
    EXPECT_EQ(monitor->waitForExit(), 0);
}

// A termination signal in the middle of an installation: the program ends, and the log says the
// reader was left in update mode, with the bytes sent and the total.
TEST_F(FirmwareUpdateTest, ASignalDuringTheInstallationIsLoggedAsAWarning)
{
    TestCertificates certificates;
    ASSERT_TRUE(certificates.ok()) << certificates.error().toStdString();
    HttpsTestServer server(certificates.serverCertificate(), certificates.serverKey());
    ASSERT_TRUE(server.listening()) << server.error().toStdString();
    server.setResponse(kQuery, {200, R"({"code_erreur":0,"msg_erreur":"OK","maj":"true","url":"/maj/fw_2.11.bin"})",
                                "application/json"});
    // 100000 bytes take many blocks to send, so the signal arrives while the installation is still
    // running.
    server.setResponse(kFirmwarePath, {200, QByteArray(100000, 'U')});
    ASSERT_TRUE(home.root.isValid());
    QString error;
    ASSERT_TRUE(xvfb.start({}, &error)) << error.toStdString();
    home.storeSettings({{"UpdateServerBaseURL", server.baseUrl()}});
    environment = home.environment();
    environment.insert("DISPLAY", xvfb.display());
    environment.insert("OMBRIX_EXTRA_CA_FILE", certificates.authorityFile());
    environment.remove("QT_QPA_PLATFORM");
    // The reader needs no display, so it gets the home environment without DISPLAY.
    reader = std::make_unique<ChildProcess>(binary("ombrix-reader-sim"),
                                            QStringList{"--dir", home.deviceDir(), "--firmware-version", "2.10"}, home.environment());
    ASSERT_GE(reader->waitForLine("reader-sim: ready"), 0) << reader->output().toStdString();
    monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, environment);
    const qsizetype available = monitor->waitForLine("✅ Mise à jour du lecteur disponible!", 60000);
    ASSERT_GE(available, 0) << monitor->output().toStdString();
    ASSERT_TRUE(answerAlert("🔄 Starting update installation from file:", available)) << monitor->output().toStdString();
    // The first 256-byte block shows that the installation is under way before the signal is sent.
    ASSERT_GE(monitor->waitForLine("🔄 Sent block: 256 bytes", 30000, available), 0) << monitor->output().toStdString();

    monitor->signal(SIGTERM);
    EXPECT_EQ(monitor->waitForExit(), 0);
    const QString log = readFile(home.logDir() + "/OmbrixMonitor_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
    static const QRegularExpression warning(
        QStringLiteral(R"(\[WARNING\] Reader update interrupted by SIGTERM: reader S/N \S+ was left in update mode after (\d+) of 100000 bytes sent)"));
    const QRegularExpressionMatch match = warning.match(log);
    ASSERT_TRUE(match.hasMatch()) << log.toStdString();
    EXPECT_GT(match.captured(1).toInt(), 0);
    EXPECT_LT(match.captured(1).toInt(), 100000);
    // Only whole blocks are counted as sent: for example, 10 blocks give 2560, and 2560 % 256 is
    // 0.
    EXPECT_EQ(match.captured(1).toInt() % 256, 0);
}

} // namespace
