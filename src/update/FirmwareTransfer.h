#pragma once

#include "core/MainLoop.h"
#include "serial/ReaderWire.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace ombrix {

class SerialCommunicator;

// The reader's firmware wire format: 256-byte blocks sent as upper-case hexadecimal text, with
// nothing added, each followed by a pause (longer after every tenth full block).
namespace firmware {

constexpr qsizetype kBlockSize = 256;
inline const QString kStartCommand = QLatin1StringView(wire::updateStart) + wire::commandEnd;
inline const QString kEndCommand = QLatin1StringView(wire::updateEnd) + wire::commandEnd;
constexpr double kEndPause = 0.5;

struct Block {
    qsizetype offset; // first byte
    qsizetype end;    // one past the last byte
};

// The blocks of a file of `size` bytes, in order.
std::vector<Block> blockPlan(qsizetype size);
// Two upper-case hexadecimal digits per byte, no separator.
QString blockText(const QByteArray& firmware, const Block& block);
// Seconds to wait once a block ending at `end` has drained: 0.05 at every multiple of 2560, else 0.02.
double pauseAfter(qsizetype end);
// Progress after a block, one decimal: "42.7".
QString progressText(qsizetype end, qsizetype size);

} // namespace firmware

// One firmware transfer: a worker thread writes the blocks through the serial link (whose writes
// are safe against its closes), paced by sleeps, then the end command. Every outcome is posted
// to the main loop. Destroying the transfer stops the worker between blocks and waits for it.
class FirmwareTransfer {
public:
    struct Events {
        // Main thread. A status line for the settings window ("Installation: 42.7%").
        std::function<void(const QString& status)> status;
        // Main thread. A block could not be written; nothing was sent after it.
        std::function<void(qsizetype offset)> failed;
        // Main thread. The end command went out (or was attempted) and the final pause is over.
        std::function<void()> completed;
    };
    // Sleeps the given seconds unless the stop is requested first.
    using Pause = std::function<void(double seconds, std::stop_token stop)>;

    // justUpdatedReader is set once the whole file has gone out, before the end command.
    FirmwareTransfer(MainLoop& loop, SerialCommunicator& link, QByteArray firmware,
                     std::atomic<bool>& justUpdatedReader, Events events, Pause pause = {});
    ~FirmwareTransfer();
    FirmwareTransfer(const FirmwareTransfer&) = delete;
    FirmwareTransfer& operator=(const FirmwareTransfer&) = delete;

    static void sleepUnlessStopped(double seconds, std::stop_token stop);
    // Stops the worker between two blocks and waits for it; no event follows.
    void stop();

    // Any thread. Bytes of the file written to the reader so far, and the file's size.
    qsizetype bytesSent() const { return bytesSent_.load(); }
    qsizetype size() const { return firmware_.size(); }
    // The end command has gone out: the reader has left update mode.
    bool endCommandSent() const { return endCommandSent_.load(); }

private:
    void run(std::stop_token stop);
    template <typename F>
    void post(F&& step);

    MainLoop& loop_;
    SerialCommunicator& link_;
    const QByteArray firmware_;
    std::atomic<bool>& justUpdatedReader_;
    const Events events_;
    const Pause pause_;
    std::atomic<qsizetype> bytesSent_{0};
    std::atomic<bool> endCommandSent_{false};
    const std::shared_ptr<char> alive_ = std::make_shared<char>(0);
    const std::weak_ptr<char> token_ = alive_; // copied by the worker into its posts
    std::jthread worker_;                      // last: started once everything above exists
};

} // namespace ombrix
