// The reader's picture: in-band reception of a whole picture fed in small and large reads (CPU
// time, and how a whole transfer compares with one of half a picture: linear means 2), the
// decoding of one picture into its BMP file, the upload body, and the atomic scratch-file write.

#include "core/VirtualMainLoop.h"
#include "image/BmpEncoder.h"
#include "image/ImageFiles.h"
#include "image/InBandImageReception.h"
#include "image/RawImage.h"
#include "image/UploadForm.h"
#include "serial/SerialCommunicator.h"

#include "testkit/RecordingSerialDelegate.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace ombrix;

double cpuSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Sends standard output to /dev/null while it lives: the reception prints its progress lines.
class QuietConsole {
public:
    QuietConsole()
    {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietConsole()
    {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;

private:
    int saved_ = -1;
};

class CountingDelegate final : public test::RecordingSerialDelegate {
public:
    int images = 0;
    // Progress comes with every chunk: not recorded, so the measure is the reception's alone.
    void serialCommunicatorDidReceiveImageData(SerialCommunicator&, double, qint64) override {}
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QByteArray&) override { ++images; }
    using RecordingSerialDelegate::serialCommunicatorDidCompleteImageDownload;
};

QByteArray picture()
{
    QByteArray bytes(kImageSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < kImageSize; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / kImageWidth) & 0xFF);
    return bytes;
}

// What a reader sends for a picture of `bytes` bytes: the marker, hex lines of 64 digits ended by
// CR LF, and the end marker.
QString transferText(qsizetype bytes)
{
    const QByteArray hex = picture().left(bytes).toHex().toUpper();
    QString text = QStringLiteral("#GET_IMAGE\r\n");
    for (qsizetype at = 0; at < hex.size(); at += 64)
        text += QString::fromLatin1(hex.mid(at, 64)) + QStringLiteral("\r\n");
    return text + QStringLiteral("#END\r\n");
}

// CPU seconds to take a transfer in reads of chunkSize, from the first read to the delivered
// picture.
double receive(const QString& text, qsizetype chunkSize)
{
    const qsizetype length = text.size();
    VirtualMainLoop loop;
    CountingDelegate delegate;
    SerialCommunicator link(loop, &delegate);
    InBandImageReception reception(loop, link);
    std::vector<QString> reads;
    for (qsizetype at = 0; at < length; at += chunkSize)
        reads.push_back(text.mid(at, std::min(chunkSize, length - at)));
    const double start = cpuSeconds();
    double now = 1000;
    reception.begin(reads.front(), now);
    for (std::size_t i = 1; i < reads.size(); ++i)
        reception.take(reads[i], now += 0.001);
    loop.runPending();
    return cpuSeconds() - start;
}

void BM_InBandReception(benchmark::State& state)
{
    qputenv("OMBRIX_SCRATCH_DIR", "/nonexistent/ombrix-bench"); // the dump is measured on its own below
    const QString text = transferText(kImageSize);
    const QString halfText = transferText(kImageSize / 2);
    const qsizetype chunk = state.range(0);
    double whole = 0;
    double half = 0;
    {
        QuietConsole quiet;
        for (auto _ : state) {
            const double w = receive(text, chunk);
            const double h = receive(halfText, chunk);
            state.SetIterationTime(w);
            whole += w;
            half += h;
        }
    }
    const double n = double(state.iterations());
    state.counters["whole_ms"] = 1000 * whole / n;
    state.counters["half_ms"] = 1000 * half / n;
    state.counters["whole/half"] = whole / half;
    state.counters["chars"] = double(text.size());
    qunsetenv("OMBRIX_SCRATCH_DIR");
}
BENCHMARK(BM_InBandReception)->Arg(64)->Arg(4096)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The completion's data work: hex text to bytes, one picture, its grey image and its BMP file.
void BM_DecodeNormaliseBmp(benchmark::State& state)
{
    const QString hex = QString::fromLatin1(picture().toHex().toUpper());
    for (auto _ : state) {
        const QByteArray bytes = decodeHexPairs(hex);
        const QImage image = greyImage(normalizedImageData(bytes));
        const QByteArray bmp = createBMPData(bytes);
        benchmark::DoNotOptimize(image.constBits());
        benchmark::DoNotOptimize(bmp.constData());
    }
}
BENCHMARK(BM_DecodeNormaliseBmp)->Unit(benchmark::kMillisecond);

void BM_UploadBody(benchmark::State& state)
{
    const QByteArray image = picture();
    for (auto _ : state) {
        UploadForm form;
        form.boundary = newUploadBoundary();
        form.imageFile = createBMPData(image);
        form.timestamp = uploadTimestamp(QDateTime::currentDateTime());
        form.serialNumber = QStringLiteral("7001234");
        const QByteArray body = form.body();
        benchmark::DoNotOptimize(body.constData());
    }
}
BENCHMARK(BM_UploadBody)->Unit(benchmark::kMillisecond);

// The diagnostic hex dump (1.2 MB) written through a temporary file and a rename, with its sync.
void BM_ScratchFileWrite(benchmark::State& state)
{
    QTemporaryDir dir;
    const QByteArray hex = picture().toHex().toUpper();
    const QString path = dir.filePath(QStringLiteral("main_app_data.txt"));
    for (auto _ : state)
        writeScratchFile(path, hex);
}
BENCHMARK(BM_ScratchFileWrite)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
