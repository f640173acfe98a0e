// Firmware transfer over a real pseudo-terminal: the wall time of a 100 000-byte file against the
// pacing floor (every block's pause plus the final 0.5 s), and the time from "Oui" in the
// start-up prompt to the first block on the wire, with the update service on a local HTTPS server.

#include "core/ProgramNames.h"
#include "core/ReaderSession.h"
#include "core/VirtualMainLoop.h"
#include "logging/LogManager.h"
#include "platform/Alerts.h"
#include "serial/SerialCommunicator.h"
#include "settings/ConfigurationManager.h"
#include "update/FirmwareTransfer.h"
#include "update/UpdateFlows.h"

#include "support/HttpsTestServer.h"
#include "support/TestCertificates.h"
#include "update/ReaderOnPty.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace ombrix;

// Gives the transfer varied but repeatable content: byte i is (i * 131 + 7) mod 256, so bytes 0, 1
// and 2 are 7, 138 and 13. Because 131 is odd, the pattern repeats only every 256 bytes.
QByteArray firmwareOf(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    return bytes;
}

// Runs the main loop's due work and Qt's events until condition holds (or a minute passes).
bool pumpUntil(VirtualMainLoop& loop, const std::function<bool()>& condition)
{
    // The one-minute bound makes a stalled transfer or flow return false, and so a skipped
    // benchmark, instead of a hang.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        // Qt events come first so that serial reads reach the link before the main loop's due work
        // runs. The 200 µs sleep keeps the wait from spinning a core, and it adds up to that much
        // to every measured time.
        QCoreApplication::processEvents();
        loop.runPending();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A link connected to a reader on a pseudo-terminal.
struct Rig {
    Rig()
    {
        // The variable is set before the reader is made in the same temporary directory, so both
        // use one device directory.
        qputenv("OMBRIX_DEVICE_DIR", QFile::encodeName(dir.path()));
        reader = std::make_unique<test::ReaderOnPty>(dir.path());
        // When the pseudo-terminal is not ok, the short-circuit skips connectLink and connected
        // stays false.
        connected = reader->ok() && test::connectLink(loop, link, delegate, *reader);
        // Emptied here and again before each iteration, so later checks of what the reader
        // received start from the bytes that follow.
        reader->clear();
    }
    // Declaration order matters. The link is built from loop and delegate, so both must come
    // before it. Members are destroyed in reverse order, so the reader goes before the link, and
    // the directory goes last.
    QTemporaryDir dir;
    VirtualMainLoop loop;
    test::QuietSerialDelegate delegate;
    SerialCommunicator link{loop, &delegate};
    std::unique_ptr<test::ReaderOnPty> reader;
    bool connected = false;
};

void BM_Transfer100000Bytes(benchmark::State& state)
{
    Rig rig;
    if (!rig.connected) {
        state.SkipWithError("the link did not find the reader on the pseudo-terminal");
        return;
    }
    const QByteArray firmware = firmwareOf(100000);
    // The floor is the least time the pacing allows: the end pause plus the pause after each block
    // of the plan. No transfer can beat it.
    double floor = firmware::kEndPause;
    for (const firmware::Block& block : firmware::blockPlan(firmware.size()))
        floor += firmware::pauseAfter(block.end);
    double seconds = 0;
    for (auto _ : state) {
        rig.reader->clear();
        // Failure and completion both set done. justUpdated is what tells a completed transfer
        // from a failed one once the pump stops.
        std::atomic<bool> justUpdated{false};
        bool done = false;
        const auto start = Clock::now();
        FirmwareTransfer transfer(rig.loop, rig.link, firmware, justUpdated,
                                  FirmwareTransfer::Events{.status = [](const QString&) {},
                                                           .failed = [&](qsizetype) { done = true; },
                                                           .completed = [&] { done = true; }});
        if (!pumpUntil(rig.loop, [&] { return done; }) || !justUpdated) {
            state.SkipWithError("the transfer did not complete");
            return;
        }
        // The time runs from just before the transfer is constructed until the pump sees done, so
        // it includes up to one poll interval.
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    state.counters["blocks"] = static_cast<double>(firmware::blockPlan(firmware.size()).size());
    state.counters["floor_s"] = floor;
    state.counters["wall_s"] = seconds;
    // For example, a floor of 10 s and a wall time of 10.5 s give 5 %.
    state.counters["over_floor_%"] = (seconds / floor - 1) * 100;
}
// One iteration in manual time, so the reported time is the single measured transfer.
BENCHMARK(BM_Transfer100000Bytes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Presses "Oui" at once in the start-up prompt and notes when.
class PressingYes final : public Alerts {
public:
    int runModal(AlertStyle, const QString& message, const QString&, const QStringList&) override
    {
        if (message == QStringLiteral("Mise à jour du lecteur disponible"))
            pressed = Clock::now();
        // Zero is returned for every alert, not only for the update prompt.
        return 0;
    }
    // Stays empty until the update prompt appears. The benchmark skips when it is still empty
    // after the wait.
    std::optional<Clock::time_point> pressed;
};

void BM_YesToFirstBlock(benchmark::State& state)
{
    test::TestCertificates certificates;
    if (!certificates.ok()) {
        state.SkipWithError("openssl could not make the test certificates");
        return;
    }
    // Points the extra-authority variable at the test authority's file before any HTTPS request,
    // so the local server's certificate can be checked.
    qputenv("OMBRIX_EXTRA_CA_FILE", QFile::encodeName(certificates.authorityFile()));
    test::HttpsTestServer server(certificates.serverCertificate(), certificates.serverKey());
    // The check answer gives a relative file URL. The next response serves the firmware under the
    // same base path.
    server.setResponse(QStringLiteral("/fichiers/ombrix/maj.php"),
                       {200, R"({"code_erreur":0,"msg_erreur":"OK","maj":"true","url":"/maj/fw.bin"})", "application/json"});
    server.setResponse(QStringLiteral("/fichiers/ombrix/maj/fw.bin"), {200, firmwareOf(100000)});
    Rig rig;
    if (!rig.connected || !server.listening()) {
        state.SkipWithError("no reader or no server");
        return;
    }
    ConfigurationManager configuration(&rig.loop);
    // All update requests go to the local server rather than the configured one.
    configuration.setUpdateServerBaseURL(server.baseUrl());
    double milliseconds = 0;
    for (auto _ : state) {
        rig.reader->clear();
        PressingYes alerts;
        ReaderSession session;
        session.setIdentity(QStringLiteral("7001234"), QStringLiteral("2.10"));
        // The hooks report that version and serial number have been answered and that no settings
        // window exists, so the flow can go on without waiting.
        UpdateFlows flows(rig.loop, alerts, rig.link, session, &configuration, nullptr,
                          UpdateFlows::Hooks{.readerVersionAnswered = [] { return true; },
                                             .readerSerialNumberAnswered = [] { return true; },
                                             .settingsWindowExists = [] { return false; },
                                             .showSettingsWindow = [] {}});
        // The reader tells its identity again before the first block: that is part of the wait.
        rig.delegate.onDeviceInfo = [&](const QString& version, const QString& serial) {
            // Each repeated identity report is passed to the flow, which goes on toward the
            // transfer.
            flows.readerDidReportIdentity(version, serial, true);
        };
        flows.checkReaderUpdateAtStartup();
        // "$UPDATE_ON\r\r\n" is 13 bytes. Once the reader has received more than that, at least
        // one block byte has arrived.
        const qsizetype startCommand = QByteArrayLiteral("$UPDATE_ON\r\r\n").size();
        if (!pumpUntil(rig.loop, [&] { return rig.reader->received().size() > startCommand; }) || !alerts.pressed) {
            state.SkipWithError("no block reached the reader");
            return;
        }
        // Cleared because the callback captures flows, which is destroyed at the end of the
        // iteration.
        rig.delegate.onDeviceInfo = nullptr;
        // Measured from the moment the prompt was answered, not from the start of the iteration.
        milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - *alerts.pressed).count();
        state.SetIterationTime(milliseconds / 1000);
    }
    // The counter keeps only the last of the five iterations.
    state.counters["yes_to_first_block_ms"] = milliseconds;
    qunsetenv("OMBRIX_EXTRA_CA_FILE");
}
BENCHMARK(BM_YesToFirstBlock)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

// Runs in a temporary home: the settings and the downloaded firmware stay out of the user's files.
int main(int argc, char** argv)
{
    QTemporaryDir home;
    const QString root = home.path();
    qputenv("HOME", QFile::encodeName(root));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + "/config"));
    qputenv("XDG_STATE_HOME", QFile::encodeName(root + "/state"));
    QDir().mkpath(root + "/config");
    // QSettings is given the same temporary configuration directory that XDG_CONFIG_HOME names, so
    // every settings store lands there.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root + "/config");
    {
        // A returning user's settings, without a login item to register.
        const auto store = openSettingsStore();
        // The store is in its own block, so it is closed before the application and the benchmarks
        // start.
        store->setValue("IsEnabled", true);
        store->setValue("LaunchAtStartup", false);
    }
    QCoreApplication app(argc, argv);
    // Removes the benchmark's own flags from argc and argv.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
