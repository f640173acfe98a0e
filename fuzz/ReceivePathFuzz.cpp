// The receive path under arbitrary bytes split into arbitrary reads: the UTF-8 decoder and the
// reader's receive rules must never crash, hold unbounded text, type a protocol line, or lose
// track of what arrived.
#include "serial/ReaderProtocol.h"
#include "serial/Utf8ChunkDecoder.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace ombrix;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool isLineEnd(QChar c)
{
    return c == u'\r' || c == u'\n';
}

// A delivered scan never holds a complete protocol marker at the start of one of its lines.
void checkScan(const QString& text)
{
    require(!text.isEmpty());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (i > 0 && !isLineEnd(text.at(i - 1)))
            continue;
        for (const QString& marker : protocol::markers())
            require(!QStringView(text).mid(i).startsWith(marker));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Utf8ChunkDecoder decoder;
    ReceiveAssembler assembler;
    ReceiveAssembler::Mode mode;
    std::vector<ReceivedItem> items;
    double now = 1000;
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t control = data[i++];
        switch (control % 8) {
        case 0: // a pause long enough to end a scan
            now += 0.25;
            assembler.checkSilence(now, mode, items);
            break;
        case 1:
            mode.answersExpected = !mode.answersExpected;
            break;
        case 2: // a detection starts or ends: the link clears what it held
            mode.detecting = !mode.detecting;
            assembler.clear();
            decoder.reset();
            break;
        default: { // one read of 1 to 32 bytes
            const std::size_t length = std::min<std::size_t>(control / 8 + 1, size - i);
            const auto chunk = QByteArray(reinterpret_cast<const char*>(data + i), static_cast<qsizetype>(length));
            i += length;
            now += 0.01;
            const Utf8ChunkDecoder::Result decoded = decoder.decode(chunk);
            if (!decoded.invalid.isEmpty())
                assembler.markInvalid(now, mode);
            if (!decoded.text.isEmpty())
                assembler.append(decoded.text, now, mode, items);
            break;
        }
        }
        require(assembler.buffer().size() <= ReceiveAssembler::maxScanBytes + 64);
    }
    assembler.flush(mode, items);
    require(mode.detecting || assembler.buffer().isEmpty());
    for (const ReceivedItem& item : items) {
        switch (item.kind) {
        case ReceivedItem::Kind::scan:
            checkScan(item.text);
            break;
        case ReceivedItem::Kind::rejectedScan:
            require(!item.text.isEmpty() && item.text.toUtf8().size() <= ReceiveAssembler::maxScanBytes + 32 * 4);
            break;
        case ReceivedItem::Kind::serialAnswer:
            require(!item.text.isEmpty());
            break;
        case ReceivedItem::Kind::captureStart:
            std::abort(); // no capture is offered here
        default:
            break;
        }
    }
    return 0;
}
