/*
 * Gives the update-flow tests a reader on a pseudo-terminal, an HTTPS test server that answers the
 * update query and the firmware download, scripted alerts, a settings window that records what it
 * shows, and a virtual main loop. SetUp wires all of these into one UpdateFlows. Its hooks read
 * and write the fixture's viewExists, windowShown and versionAnswered, and its transfer pauses go
 * through a PauseGate so a test can hold the worker mid-transfer. Tests start a flow and then call
 * settle or waitAdvancing until alerts, reader bytes or server requests reach the expected count.
 * They then compare the recorded view events, console lines and log lines. Member order matters:
 * each member is declared after the members it references or is built from.
 */
#pragma once

#include "update/UpdateFlows.h"

#include "ReaderOnPty.h"

#include "../support/ConsoleCapture.h"
#include "../support/HttpsFixture.h"
#include "../support/ScriptedAlerts.h"

#include "logging/LogManager.h"
#include "settings/ConfigurationManager.h"
#include "core/ReaderSession.h"
#include "update/UpdateStatusView.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace ombrix::test {

// Lets Qt's events run and moves virtual time on with real time, so the reader on its pseudo-
// terminal is read and the link's timers run, until condition holds or 20 s have passed.
inline bool waitAdvancing(VirtualMainLoop& loop, const std::function<bool()>& condition)
{
    // Gives up after 20 s of real time; returning false lets the caller's ASSERT_TRUE fail instead
    // of the test hanging.
    QDeadlineTimer deadline(20000);
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Virtual time follows real time, so the server's answers come within their time-outs.
        loop.advance(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        // Restarting the clock makes each advance add only the time since the previous one, so
        // virtual time never runs ahead of real time.
        clock.restart();
    }
    return true;
}

// queries() matches requests on this path alone, so the ?sw= part of the request target does not
// matter.
inline const QString kQuery = QStringLiteral("/fichiers/ombrix/maj.php");
inline const QString kFirmwarePath = QStringLiteral("/fichiers/ombrix/maj/fw_2.11.bin");
inline const QString kIdle = updateButton::idleTitle();

// A settings window rendering the reader session, recording every change it is shown while it
// exists, in order.
class RecordingStatusView {
public:
    // exists is held by reference and read on every signal, so a test can make the window appear
    // or vanish mid-flow; it must outlive the view.
    RecordingStatusView(const ReaderSession& session, const bool& exists)
    {
        // context_ owns both connections, so they are dropped with the view and no later signal
        // reaches a destroyed this.
        QObject::connect(&session, &ReaderSession::statusChanged, &context_, [this, &session, &exists] {
            if (exists)
                events << "status:" + session.status();
        });
        QObject::connect(&session, &ReaderSession::updateStepChanged, &context_, [this, &session, &exists] {
            if (!exists)
                return;
            const ReaderSession::UpdateStep step = session.updateStep();
            // The installed step is recorded as "completed"; every other step records the button's
            // title and whether it is on or off.
            if (step == ReaderSession::UpdateStep::installed)
                events << QStringLiteral("completed");
            else
                events << QStringLiteral("button:%1/%2").arg(updateButton::title(step),
                                                             updateButton::enabled(step) ? "on" : "off");
        });
    }
    QStringList events;

private:
    QObject context_;
};

// The worker's pauses, not slept; it can hold the worker after a given block until released.
class PauseGate {
public:
    // The worker calls the returned pause from its own thread, hence the mutex; the double
    // argument is ignored, so no pause ever sleeps.
    FirmwareTransfer::Pause pause()
    {
        return [this](double, std::stop_token stop) {
            std::unique_lock lock(mutex_);
            // Pauses are counted over the gate's whole life. The count starts at 1, so the default
            // of -1 never holds the worker.
            if (++pauses_ != holdAfter_)
                return;
            holding_ = true;
            // Returns when release clears holding_ or when the worker's stop token is requested,
            // so stopping the worker does not leave it blocked here.
            released_.wait(lock, stop, [this] { return !holding_; });
        };
    }
    void holdAfter(int block)
    {
        std::lock_guard lock(mutex_);
        holdAfter_ = block;
    }
    bool holding() const
    {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        released_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any released_;
    int pauses_ = 0;
    int holdAfter_ = -1;
    bool holding_ = false;
};

// The flows with a reader on a pseudo-terminal, the update service on a real HTTPS server,
// scripted alerts and a recording settings window, on virtual time.
class UpdateFlowsTest : public test::HttpsFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp());
        ASSERT_TRUE(dir.isValid());
        // Set before the reader is created, so code that reads OMBRIX_DEVICE_DIR finds the folder
        // the pseudo-terminal is made in.
        qputenv("OMBRIX_DEVICE_DIR", QFile::encodeName(dir.filePath(QStringLiteral("dev"))));
        QDir().mkpath(dir.filePath(QStringLiteral("dev")));
        configuration = std::make_unique<ConfigurationManager>(&loop);
        configuration->setUpdateServerBaseURL(server->baseUrl());
        logManager = std::make_unique<LogManager>(LogManager::Clock{}, dir.filePath(QStringLiteral("state")));
        reader = std::make_unique<test::ReaderOnPty>(dir.filePath(QStringLiteral("dev")));
        ASSERT_TRUE(reader->ok());
        ASSERT_TRUE(test::connectLink(loop, link, serialDelegate, *reader));
        // Drops the bytes exchanged while connecting, so received() in the tests starts with what
        // the flows send.
        reader->clear();
        // S/N 7001234 and version 2.10 are what the tests expect in the query target (?sw=2.10)
        // and in the log lines.
        session.setIdentity(QStringLiteral("7001234"), QStringLiteral("2.10"));
        flows = std::make_unique<UpdateFlows>(loop, alerts, link, session, configuration.get(), logManager.get(),
                                              UpdateFlows::Hooks{
                                                  .readerVersionAnswered = [this] { return versionAnswered; },
                                                  .readerSerialNumberAnswered = [] { return true; },
                                                  .settingsWindowExists = [this] { return viewExists; },
                                                  .showSettingsWindow = [this] {
                                                      // Lets the startup flow be checked to open the
                                                      // window once; setting viewExists makes the view
                                                      // record from then on.
                                                      ++windowShown;
                                                      viewExists = true;
                                                  },
                                              },
                                              gate.pause());
        serialDelegate.onDeviceInfo = [this](const QString& v, const QString& s) {
            // Tells the flows whether the link has answered both the version and the serial
            // number, not just that an identity arrived.
            flows->readerDidReportIdentity(v, s, link.deviceVersionAnswered() && link.deviceSerialNumberAnswered());
        };
        // The download is stored under the user's Documents folder, which outlives the temporary
        // directory, so a file from an earlier test is removed.
        QFile::remove(downloaded());
        console.clear();
    }
    void TearDown() override
    {
        // Cleared before flows is reset, so a late device report cannot call into destroyed flows.
        serialDelegate.onDeviceInfo = nullptr;
        flows.reset();
        qunsetenv("OMBRIX_DEVICE_DIR");
        HttpsFixture::TearDown();
    }

    void serveUpdate(const QByteArray& body = firmware)
    {
        // code_erreur 0 with maj "true" offers an update; the relative url is then fetched at
        // kFirmwarePath.
        server->setResponse(kQuery, {200, R"({"code_erreur":0,"msg_erreur":"OK","maj":"true","url":"/maj/fw_2.11.bin"})",
                                     "application/json"});
        server->setResponse(kFirmwarePath, {200, body});
    }
    void serveNoUpdate()
    {
        server->setResponse(kQuery, {200, R"({"code_erreur":0,"msg_erreur":"OK","maj":"false","url":""})",
                                     "application/json"});
    }
    static QString downloaded()
    {
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
               + QStringLiteral("/OmbrixMonitor/Updates/fw_2.11.bin");
    }
    static QByteArray wire(const QByteArray& file)
    {
        // The 13-byte start command, two upper-case hex digits per byte, then the 14-byte end
        // command: 13 + 1200 + 14 = 1227 characters for the 600-byte firmware.
        return "$UPDATE_ON\r\r\n" + file.toHex().toUpper() + "$UPDATE_OFF\r\r\n";
    }
    // Lets three seconds of the link's life pass, so no answer or request of an earlier exchange
    // is still on its way.
    void settleLink()
    {
        const double until = loop.monotonicNow() + 3.0;
        waitAdvancing(loop, [&] { return loop.monotonicNow() >= until; });
    }
    // Waits for the end of a flow: no request, download or transfer still running.
    bool settle(int alertCount)
    {
        // alertCount counts every alert shown since SetUp, not only the alerts of the current
        // flow.
        return waitAdvancing(loop, [&] { return static_cast<int>(alerts.shown.size()) >= alertCount && !flows->isInstalling(); });
    }
    int queries() const
    {
        int count = 0;
        for (const auto& request : server->requests())
            count += request.path == kQuery;
        return count;
    }
    QStringList logLines() const
    {
        QFile file(logManager->getLogFileURL().value_or(QString()));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
            // Keeps only the text after the level marker, so timestamps stay out of the
            // comparisons.
            if (line.contains(QStringLiteral(" [INFO] ")))
                lines << line.section(QStringLiteral(" [INFO] "), 1);
        }
        return lines;
    }
    QStringList warnings() const
    {
        QFile file(logManager->getLogFileURL().value_or(QString()));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
            if (line.contains(QStringLiteral(" [WARNING] ")))
                lines << line.section(QStringLiteral(" [WARNING] "), 1);
        }
        return lines;
    }

    // 600 bytes shared by all tests. The progress figures 42.7% and 85.3% are 256 and 512 of these
    // 600 bytes, so the last block holds the remaining 88.
    static inline const QByteArray firmware = [] {
        QByteArray bytes;
        for (int i = 0; i < 600; ++i)
            bytes.append(static_cast<char>((i * 37 + 10) % 256));
        return bytes;
    }();
    QTemporaryDir dir;
    VirtualMainLoop loop;
    ScriptedAlerts alerts;
    ReaderSession session;
    bool viewExists = false;
    RecordingStatusView view{session, viewExists};
    int windowShown = 0;
    bool versionAnswered = true;
    PauseGate gate;
    std::unique_ptr<ConfigurationManager> configuration;
    std::unique_ptr<LogManager> logManager;
    std::unique_ptr<test::ReaderOnPty> reader;
    test::QuietSerialDelegate serialDelegate;
    SerialCommunicator link{loop, &serialDelegate};
    // Declared after everything it is handed, so it would be destroyed first even without the
    // reset in TearDown.
    std::unique_ptr<UpdateFlows> flows;
    testsupport::ConsoleCapture console;
};

} // namespace ombrix::test
