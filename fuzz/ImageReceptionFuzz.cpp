// The in-band picture under arbitrary text split into arbitrary reads, pauses and port losses:
// the reception must never crash, must hand back exactly the text that followed a transfer's end
// (and then be done), must end on a lost port, and every picture it delivers comes from hex pairs
// of the text it was given. Hex pairs themselves decode as the reader means them.
#include "image/InBandImageReception.h"
#include "image/RawImage.h"
#include "serial/SerialCommunicator.h"
#include "serial/SerialCommunicatorDelegate.h"

#include "core/VirtualMainLoop.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace ombrix;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Counts the pictures the reception hands over, the way the link's owner hears of them.
class PictureCounter final : public SerialCommunicatorDelegate {
public:
    qsizetype pictures = 0;
    qsizetype lastSize = 0;

    void serialCommunicatorDidConnectToPort(SerialCommunicator&, const QString&) override {}
    void serialCommunicatorDidDisconnectFromPort(SerialCommunicator&, const QString&) override {}
    void serialCommunicatorDidReceiveData(SerialCommunicator&, const QString&) override {}
    void serialCommunicatorDidRejectScan(SerialCommunicator&, const QString&, ScanRejection) override {}
    void serialCommunicatorDidFailWithError(SerialCommunicator&, SerialError) override {}
    void serialCommunicatorDidStartDetection(SerialCommunicator&, bool) override {}
    void serialCommunicatorDidReceiveDeviceInfo(SerialCommunicator&, const QString&, const QString&) override {}
    void serialCommunicatorDidReceiveImageData(SerialCommunicator&, double progress, qint64) override
    {
        require(progress >= 0 && progress <= 1);
    }
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QByteArray& image) override
    {
        ++pictures;
        lastSize = image.size();
    }
    void serialCommunicatorDidCompleteImageDownload(SerialCommunicator&, const QString&) override {}
};

// Pieces the reader's text is made of, so that short inputs reach the transfer's paths.
const QString kPieces[] = {
    "#END", "#GET_IMAGE", "\r\n", "\r", "\n", " ", "+1", "-0", "é", "🙂", "e\u0301", "#EN", "D", "\r\r\n",
};

QString textOf(const std::uint8_t* data, std::size_t length)
{
    static const QString hex = QStringLiteral("0123456789ABCDEFabcdef");
    QString text;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = data[i];
        if (b < 0xc0)
            text += hex.at(b % hex.size());
        else
            text += kPieces[(b - 0xc0) % std::size(kPieces)];
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reception writes its hex text to the scratch folder and prints to the console.
    static QTemporaryDir scratch;
    qputenv("OMBRIX_SCRATCH_DIR", QFile::encodeName(scratch.path()));
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    VirtualMainLoop loop;
    PictureCounter counter;
    SerialCommunicator link(loop, &counter);
    InBandImageReception reception(loop, link);
    double now = 1000;
    qsizetype fedSinceBegin = 0;
    qsizetype picturesBefore = 0;
    QString heldBefore; // the last characters fed, which may be held as the start of "#END"
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t control = data[i++];
        switch (control % 8) {
        case 0: // a pause of up to 3.1 s
            now += (control / 8) * 0.1;
            reception.checkSilence(now);
            break;
        case 1: // the port closes
            reception.abort();
            require(!reception.isCapturing());
            heldBefore.clear();
            break;
        default: { // one read
            const std::size_t length = std::min<std::size_t>(control / 8 + 1, size - i);
            QString text = textOf(data + i, length);
            i += length;
            now += 0.01;
            QString rest;
            if (!reception.isCapturing()) {
                text.prepend(reception.startMarker());
                fedSinceBegin = 0;
                picturesBefore = counter.pictures;
                heldBefore.clear();
                rest = reception.begin(text, now);
            } else {
                rest = reception.take(text, now);
            }
            fedSinceBegin += text.size();
            // What comes back is the end of this read, or of the last one's held start of "#END"
            // that turned out to be something else.
            require((heldBefore + text).endsWith(rest));
            heldBefore = (heldBefore + text).right(3);
            require(rest.isEmpty() || !reception.isCapturing());
            // A picture is made of hex pairs of what this transfer received.
            if (counter.pictures > picturesBefore)
                require(counter.lastSize * 2 <= fedSinceBegin);
            picturesBefore = counter.pictures;
            break;
        }
        }
    }
    loop.runPending();

    // Plain pairs of hex digits are bytes, as everywhere else.
    const QString pairs = textOf(data, size).remove(QRegularExpression(QStringLiteral("[^0-9A-F]")));
    const QString even = pairs.left(pairs.size() & ~qsizetype(1));
    require(decodeHexPairs(even) == QByteArray::fromHex(even.toLatin1()));
    return 0;
}
