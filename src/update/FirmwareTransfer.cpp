/*
 * Sends a firmware image to the reader on a worker thread that the constructor starts. The image
 * is cut into blocks, each written as hex text, with pauses between blocks that a stop request
 * cuts short. After the last block the worker sets the shared just-updated flag, sends the end
 * command, pauses again and posts completion. Status and failure events reach the main loop
 * through post(). Its tasks do nothing once alive_ has been destroyed with the transfer. The
 * destructor requests a stop and joins the worker.
 */
#include "update/FirmwareTransfer.h"

#include "core/Console.h"
#include "serial/SerialCommunicator.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ombrix {

namespace firmware {

std::vector<Block> blockPlan(qsizetype size)
{
    std::vector<Block> blocks;
    // Ceiling division: a size of 600 gives (600+255)/256 = 3 blocks, and a size of 0 gives none,
    // so run goes straight to the end command.
    blocks.reserve(static_cast<std::size_t>((size + kBlockSize - 1) / kBlockSize));
    for (qsizetype offset = 0; offset < size; offset += kBlockSize)
        blocks.push_back({offset, std::min(size, offset + kBlockSize)});
    return blocks;
}

QString blockText(const QByteArray& firmware, const Block& block)
{
    // The text has two characters per byte, for example bytes 0x0A 0xFF give "0AFF".
    return QString::fromLatin1(firmware.mid(block.offset, block.end - block.offset).toHex().toUpper());
}

double pauseAfter(qsizetype end)
{
    // Ends at 2560, 5120 and so on get the longer pause; a short final block that ends elsewhere
    // gets 0.02.
    return end % (10 * kBlockSize) == 0 ? 0.05 : 0.02;
}

QString progressText(qsizetype end, qsizetype size)
{
    // This is only reached for blocks, so size is never zero here; an end of 256 with a size of
    // 600 gives "42.7".
    return QString::asprintf("%.1f", static_cast<double>(end) / static_cast<double>(size) * 100.0);
}

} // namespace firmware

FirmwareTransfer::FirmwareTransfer(MainLoop& loop, SerialCommunicator& link, QByteArray firmware,
                                   std::atomic<bool>& justUpdatedReader, Events events, Pause pause)
    : loop_(loop)
    , link_(link)
    , firmware_(std::move(firmware))
    , justUpdatedReader_(justUpdatedReader)
    , events_(std::move(events))
    , pause_(pause ? std::move(pause) : Pause(&FirmwareTransfer::sleepUnlessStopped))
    , worker_([this](std::stop_token stop) { run(std::move(stop)); })
{
}

FirmwareTransfer::~FirmwareTransfer()
{
    stop();
}

void FirmwareTransfer::stop()
{
    // The stop request wakes a pending sleepUnlessStopped; join then waits for any block write in
    // progress to return.
    worker_.request_stop();
    if (worker_.joinable())
        worker_.join();
}

void FirmwareTransfer::sleepUnlessStopped(double seconds, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false and nothing else notifies, so the wait ends only at the
    // timeout or on a stop request.
    wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

// Runs step on the main thread unless the transfer is gone by then. The event is copied into
// the task, so a step may end the transfer that posted it.
template <typename F>
void FirmwareTransfer::post(F&& step)
{
    loop_.post([token = token_, step = std::forward<F>(step)] {
        if (token.lock())
            step();
    });
}

void FirmwareTransfer::run(std::stop_token stop)
{
    const qsizetype size = firmware_.size();
    for (const firmware::Block& block : firmware::blockPlan(size)) {
        // Checked before each block, so a stop always lands between two writes.
        if (stop.stop_requested()) {
            consoleLine(QStringLiteral("⚠️ Firmware transfer stopped at offset %1").arg(block.offset));
            return;
        }
        if (!link_.sendRawData(firmware::blockText(firmware_, block))) {
            consoleLine(QStringLiteral("❌ Failed to send block at offset %1").arg(block.offset));
            post([failed = events_.failed, offset = block.offset] { failed(offset); });
            return;
        }
        // Updated only after a successful write, so bytesSent() never counts a failed block.
        bytesSent_ = block.end;
        const QString progress = firmware::progressText(block.end, size);
        consoleLine(QStringLiteral("🔄 Sent block: %1 bytes, progress: %2%").arg(block.end - block.offset).arg(progress));
        post([status = events_.status, progress] { status(QStringLiteral("Installation: %1%").arg(progress)); });
        pause_(firmware::pauseAfter(block.end), stop);
    }
    // The last pause may have ended early on a stop; in that case no end command is sent.
    if (stop.stop_requested())
        return;
    consoleLine(QStringLiteral("🔄 Update file sent completely"));
    justUpdatedReader_ = true;
    link_.sendCommand(firmware::kEndCommand);
    // Set once sendCommand returns, whatever it returned.
    endCommandSent_ = true;
    pause_(firmware::kEndPause, stop);
    post([completed = events_.completed] { completed(); });
}

} // namespace ombrix
