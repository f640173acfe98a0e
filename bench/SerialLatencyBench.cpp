// Time from a scan's last byte on the wire to its delivery to the delegate, with the link on the
// program's main loop and a real pseudo-terminal. Reports p50/p99 over N scans (OMBRIX_BENCH_SCANS).

#include "core/QtMainLoop.h"
#include "serial/ReaderProtocol.h"
#include "serial/SerialCommunicator.h"
#include "testkit/ReaderOnPty.h"
#include "testkit/RecordingSerialDelegate.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Opens the connection steps directly: the benchmark is about reception, not detection.
class BenchLink : public ombrix::SerialCommunicator {
public:
    using SerialCommunicator::SerialCommunicator;
    bool open(const QString& path)
    {
        return !openLink().connectToPort(path) && !openLink().configureSerialPort() && (openLink().startReading(), true);
    }
};

// Notes the instant each scan reaches the delegate.
class TimingDelegate : public ombrix::test::RecordingSerialDelegate {
public:
    std::vector<Clock::time_point> delivered;
    void serialCommunicatorDidReceiveData(ombrix::SerialCommunicator&, const QString&) override
    {
        delivered.push_back(Clock::now());
    }
};

void runFor(double seconds)
{
    QDeadlineTimer deadline(static_cast<qint64>(seconds * 1000));
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, static_cast<int>(deadline.remainingTime()));
}

void BM_ScanDeliveryLatency(benchmark::State& state)
{
    int argc = 1;
    char name[] = "ombrix-bench-serial";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    ombrix::test::ReaderOnPty reader(dir.path());
    if (!reader.ok()) {
        state.SkipWithError("no pseudo-terminal linked like a reader");
        return;
    }
    ombrix::QtMainLoop loop;
    TimingDelegate delegate;
    BenchLink serial(loop, &delegate);
    if (!serial.open(reader.path())) {
        state.SkipWithError("cannot open the port");
        return;
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        const std::size_t before = delegate.delivered.size();
        const QByteArray scan = "SCAN-0123456789\r\n";
        const auto sent = Clock::now();
        if (!reader.write(scan)) {
            state.SkipWithError("write failed");
            break;
        }
        QDeadlineTimer deadline(5000);
        while (delegate.delivered.size() == before && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (delegate.delivered.size() == before) {
            state.SkipWithError("scan never delivered");
            break;
        }
        const double seconds = std::chrono::duration<double>(delegate.delivered.back() - sent).count();
        latencies.push_back(seconds);
        state.SetIterationTime(seconds);
        runFor(0.35); // scans spaced beyond the 0.3 s at which two scans stay apart
    }
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        const auto index = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1) + 0.5);
        return latencies[std::min(index, latencies.size() - 1)];
    };
    state.counters["p50_s"] = percentile(0.50);
    state.counters["p99_s"] = percentile(0.99);
    state.counters["max_s"] = latencies.back();
    state.counters["goal_p99_s"] = 0.26;
}

// A reader that streams without a pause (a stuck trigger, a misconfigured device): the receive
// rules must cost linear time and bounded memory. Compare the per-byte time of 1 MB and 3 MB.
void BM_ReceiveStreamWithoutPause(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const QString chunk(256, u'7');
    for (auto _ : state) {
        ombrix::ReceiveAssembler assembler;
        std::vector<ombrix::ReceivedItem> items;
        double now = 1000;
        for (std::size_t sent = 0; sent < bytes; sent += 256)
            assembler.append(chunk, now += 0.01, {}, items);
        assembler.checkSilence(now + 1, {}, items);
        benchmark::DoNotOptimize(items.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

int scanCount()
{
    const char* value = std::getenv("OMBRIX_BENCH_SCANS");
    const int count = value ? std::atoi(value) : 0;
    return count > 0 ? count : 30;
}

} // namespace

BENCHMARK(BM_ScanDeliveryLatency)->Iterations(scanCount())->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ReceiveStreamWithoutPause)->Arg(1 << 20)->Arg(3 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
