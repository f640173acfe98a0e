/*
 * Tests firmware sending in two layers. The first is the pure helpers that split a file into
 * blocks and give each block's hex text, the pause after it and its progress text. The second is a
 * FirmwareTransfer whose worker thread writes through a link connected to a pseudo-terminal
 * reader, with a virtual main loop driving it. The fixture records status, failure and completion
 * events, and it records the worker's pauses instead of sleeping. Each test compares the bytes the
 * reader got with the expected wire form. The cases cover a full run, a port closed between
 * blocks, a close racing the writes, and a transfer destroyed part-way.
 */
#include "update/FirmwareTransfer.h"

#include "../support/EventWait.h"
#include "testkit/ReaderOnPty.h"

#include "../support/ConsoleCapture.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <condition_variable>

namespace ombrix {
namespace {

using test::ReaderOnPty;
using test::waitUntil;

// Random contents make an error in byte order or encoding show up in the received bytes. A size of
// 0 gives an empty array.
QByteArray randomFirmware(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// This is the expected wire form: each byte as two upper-case hex digits, then the end command.
// For example, bytes 0A FF give "0AFF$UPDATE_OFF\r\r\n".
QByteArray wire(const QByteArray& firmware)
{
    return firmware.toHex().toUpper() + "$UPDATE_OFF\r\r\n";
}

TEST(FirmwareBlockPlan, BlocksTextsPausesAndProgress)
{
    struct Case {
        qsizetype size;
        std::vector<qsizetype> lengths;
        QStringList progress;
        std::vector<double> pauses;
    };
    // Blocks after the first nine get 0.02 seconds. The tenth block, which ends at 2560, gets 0.05
    // instead, and an eleventh block is back to 0.02.
    const std::vector<double> tenBlocks = {0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.05};
    std::vector<double> elevenBlocks = tenBlocks;
    elevenBlocks.push_back(0.02);
    // For 600 bytes the blocks are 256, 256 and 88. Progress is 256/600 = 42.67 → "42.7", then
    // 512/600 = 85.33 → "85.3", then "100.0". An empty progress list means that case is not
    // checked.
    const Case cases[] = {
        {600, {256, 256, 88}, {"42.7", "85.3", "100.0"}, {0.02, 0.02, 0.02}},
        {0, {}, {}, {}},
        {1, {1}, {"100.0"}, {0.02}},
        {256, {256}, {"100.0"}, {0.02}},
        {2560, std::vector<qsizetype>(10, 256), {}, tenBlocks},
        {2561, [] { auto l = std::vector<qsizetype>(10, 256); l.push_back(1); return l; }(), {}, elevenBlocks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::vector<firmware::Block> plan = firmware::blockPlan(c.size);
        // This is an ASSERT so that the loop below never indexes past the expected lengths.
        ASSERT_EQ(plan.size(), c.lengths.size());
        qsizetype offset = 0;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].offset, offset);
            EXPECT_EQ(plan[i].end - plan[i].offset, c.lengths[i]);
            // The pause and the progress are both keyed by the block's end offset, not by its
            // index.
            EXPECT_DOUBLE_EQ(firmware::pauseAfter(plan[i].end), c.pauses[i]);
            if (!c.progress.isEmpty()) {
                EXPECT_EQ(firmware::progressText(plan[i].end, c.size), c.progress[static_cast<qsizetype>(i)]);
            }
            offset = plan[i].end;
        }
        // Each block starts where the last one ended and the last ends at the size, so the plan
        // covers the file with no gap or overlap.
        EXPECT_EQ(offset, c.size);
    }
    // Bytes become two upper-case digits each; a line feed is "0A", never a line break.
    const QByteArray bytes("\x0a\x00\xff\xab\x0d", 5);
    EXPECT_EQ(firmware::blockText(bytes, {0, 5}), QStringLiteral("0A00FFAB0D"));
    // Bytes 512 to 600 are 88 bytes, which give 176 hex digits. This also shows that blockText
    // reads the offsets it is given.
    EXPECT_EQ(firmware::blockText(QByteArray(600, '\x5c'), {512, 600}).size(), 176);
    EXPECT_EQ(firmware::kStartCommand, QStringLiteral("$UPDATE_ON\r"));
}

// A link connected to a reader on a pseudo-terminal, and transfers over it on virtual time.
class FirmwareTransferTest : public ::testing::Test {
protected:
    // The device directory points the link at the reader's named link. The link must be connected
    // before any test runs. clear() then drops the identification exchange, so received() holds
    // only the transfer's bytes.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        qputenv("OMBRIX_DEVICE_DIR", QFile::encodeName(dir.path()));
        reader = std::make_unique<ReaderOnPty>(dir.path());
        reader->answerOnOwnThread();
        ASSERT_TRUE(reader->ok());
        ASSERT_TRUE(test::connectLink(loop, link, delegate, *reader));
        reader->clear();
    }
    // Unset so that later tests do not find this fixture's device directory.
    void TearDown() override { qunsetenv("OMBRIX_DEVICE_DIR"); }

    // failedAt stays at -1 unless the failure event reports an offset.
    FirmwareTransfer::Events recordingEvents()
    {
        return FirmwareTransfer::Events{
            .status = [this](const QString& text) { statuses << text; },
            .failed = [this](qsizetype offset) { failedAt = offset; },
            .completed = [this] { completed = true; },
        };
    }
    // The worker's pauses, recorded instead of slept.
    FirmwareTransfer::Pause recordingPause()
    {
        // This runs on the worker thread, hence the mutex. At the end pause it records whether
        // justUpdated was already set, which proves the flag came before that pause.
        return [this](double seconds, std::stop_token) {
            std::lock_guard lock(pauseMutex);
            pauses.push_back(seconds);
            if (seconds == firmware::kEndPause)
                flagAtEndPause = justUpdated.load();
        };
    }
    // A transfer is finished once it reports either completion or a failure.
    bool finished() const { return completed || failedAt >= 0; }
    bool waitForBytes(qsizetype count)
    {
        return waitUntil(loop, [&] { return reader->received().size() >= count; });
    }

    QTemporaryDir dir;
    VirtualMainLoop loop;
    test::RecordingSerialDelegate delegate;
    SerialCommunicator link{loop, &delegate};
    std::unique_ptr<ReaderOnPty> reader;
    testsupport::ConsoleCapture console;
    // Atomic because the worker sets it while the main thread reads it.
    std::atomic<bool> justUpdated{false};
    QStringList statuses;
    qsizetype failedAt = -1;
    bool completed = false;
    std::mutex pauseMutex;
    std::vector<double> pauses;
    bool flagAtEndPause = false;
};

TEST_F(FirmwareTransferTest, FileGoesOutAsHexBlocksThenTheEndCommand)
{
    struct Case {
        qsizetype size;
        QStringList statuses;
        std::vector<double> pauses;
    };
    const Case cases[] = {
        {600, {"Installation: 42.7%", "Installation: 85.3%", "Installation: 100.0%"}, {0.02, 0.02, 0.02, 0.5}},
        {2560, {}, {0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.02, 0.05, 0.5}},
        {0, {}, {0.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The fixture is shared by every case, so all recorded state is reset first.
        reader->clear();
        statuses.clear();
        pauses.clear();
        completed = false;
        justUpdated = false;
        console.clear();
        const QByteArray firmware = randomFirmware(c.size);
        {
            // The transfer lives only until it reports an outcome. The wire check below runs after
            // it is destroyed.
            FirmwareTransfer transfer(loop, link, firmware, justUpdated, recordingEvents(), recordingPause());
            ASSERT_TRUE(waitUntil(loop, [&] { return finished(); }));
        }
        // The reader's thread may still be reading, so the test waits for the full count before
        // comparing.
        ASSERT_TRUE(waitForBytes(wire(firmware).size()));
        EXPECT_EQ(reader->received(), wire(firmware));
        EXPECT_TRUE(completed);
        EXPECT_EQ(failedAt, -1);
        EXPECT_TRUE(justUpdated);
        EXPECT_TRUE(flagAtEndPause) << "the flag is set before the end command and its pause";
        EXPECT_EQ(pauses, c.pauses);
        if (!c.statuses.isEmpty()) {
            EXPECT_EQ(statuses, c.statuses);
        }
        // There is one status per block, so the 0-byte file reports none and only has the 0.5 end
        // pause.
        EXPECT_EQ(statuses.size(), static_cast<qsizetype>(firmware::blockPlan(c.size).size()));
        EXPECT_TRUE(console.contains(QStringLiteral("🔄 Update file sent completely")));
        if (c.size == 600) {
            EXPECT_TRUE(console.contains(QStringLiteral("🔄 Sent block: 88 bytes, progress: 100.0%")));
        }
    }
}

// Stops the worker after two blocks, closes the port, and expects the third block to fail at its
// offset.
TEST_F(FirmwareTransferTest, PortClosedBeforeTheThirdBlockStopsThereWithoutTheEndCommand)
{
    const QByteArray firmware = randomFirmware(600);
    std::mutex mutex;
    std::condition_variable closed;
    bool secondBlockDone = false;
    bool portClosed = false;
    int blocksSent = 0; // worker thread only
    // After its second block the worker blocks here until the main thread has closed the port, so
    // the third write meets a closed port.
    FirmwareTransfer::Pause pause = [&](double, std::stop_token) {
        std::unique_lock lock(mutex);
        if (++blocksSent == 2) {
            secondBlockDone = true;
            closed.wait(lock, [&] { return portClosed; });
        }
    };
    FirmwareTransfer transfer(loop, link, firmware, justUpdated, recordingEvents(), pause);
    ASSERT_TRUE(waitUntil(loop, [&] {
        std::lock_guard lock(mutex);
        return secondBlockDone;
    }));
    // Disconnecting happens here, while the worker is held inside the pause.
    link.disconnect(false); // the main thread closes the port while the worker pauses
    {
        std::lock_guard lock(mutex);
        portClosed = true;
    }
    closed.notify_all();
    ASSERT_TRUE(waitUntil(loop, [&] { return finished(); }));
    // 512 is the third block's start offset. The reader holds the hex of two blocks, 1024
    // characters, and no end command.
    EXPECT_EQ(failedAt, 512);
    EXPECT_FALSE(completed);
    EXPECT_FALSE(justUpdated);
    ASSERT_TRUE(waitForBytes(1024));
    EXPECT_EQ(reader->received(), firmware.left(512).toHex().toUpper());
    EXPECT_TRUE(console.contains(QStringLiteral("❌ Failed to send block at offset 512")));
    EXPECT_EQ(statuses, (QStringList{"Installation: 42.7%", "Installation: 85.3%"}));
}

// The main thread closes the port while the worker writes as fast as it can: every write
// either completes before the close or is refused, and none reaches the descriptor number that
// the next open reuses.
TEST_F(FirmwareTransferTest, CloseRacingTheWritesNeverReachesAReusedDescriptor)
{
    // 100000 / 256 = 390.6, so the plan has 391 blocks.
    const QByteArray firmware = randomFirmware(100000); // 391 blocks
    // The worker does not pause, except that it cannot pass block 300 before the port is closed:
    // a worker that gets the processor before the main thread would otherwise finish first.
    std::mutex mutex;
    std::condition_variable_any closed;
    bool portClosed = false;
    int blocksSent = 0;
    // Waiting on the stop token lets a stop request end this wait too, not only the close.
    FirmwareTransfer transfer(loop, link, firmware, justUpdated, recordingEvents(), [&](double, std::stop_token stop) {
        std::unique_lock lock(mutex);
        if (++blocksSent == 300)
            closed.wait(lock, stop, [&] { return portClosed; });
    });
    // Waiting for 20 blocks' worth of hex, 20 × 512 characters, makes sure the close lands in the
    // middle of the transfer.
    ASSERT_TRUE(waitForBytes(20 * 512));
    link.disconnect(false);
    // The file is opened right after the close, before the worker may go on, so any later write to
    // the old number would land in it.
    QTemporaryFile reused;
    ASSERT_TRUE(reused.open()); // most likely takes the number the port had
    {
        std::lock_guard lock(mutex);
        portClosed = true;
    }
    closed.notify_all();
    ASSERT_TRUE(waitUntil(loop, [&] { return finished(); }));
    // The failure falls on a block boundary at least 20 blocks in. The reused file stays empty,
    // and the reader has exactly the prefix up to the failure.
    ASSERT_GE(failedAt, 20 * 256);
    EXPECT_EQ(failedAt % 256, 0);
    EXPECT_EQ(reused.size(), 0);
    ASSERT_TRUE(waitForBytes(failedAt * 2));
    EXPECT_EQ(reader->received(), firmware.left(failedAt).toHex().toUpper());
    EXPECT_FALSE(justUpdated);
}

TEST_F(FirmwareTransferTest, DestroyingTheTransferStopsTheWorkerBetweenBlocks)
{
    // No pause is passed, so the transfer sleeps for real between blocks and is destroyed long
    // before it ends.
    const QByteArray firmware = randomFirmware(100000); // about ten seconds of real pauses
    {
        FirmwareTransfer transfer(loop, link, firmware, justUpdated, recordingEvents());
        ASSERT_TRUE(waitForBytes(512));
    }
    const qsizetype statusesBefore = statuses.size();
    // Running the queued events after destruction must add no status, since events of a destroyed
    // transfer are dropped.
    loop.runPending();
    const qsizetype sent = reader->received().size();
    // Fewer bytes than the whole wire form and no end command mean the worker stopped early.
    EXPECT_LT(sent, wire(firmware).size());
    EXPECT_FALSE(reader->received().contains("$UPDATE_OFF"));
    EXPECT_FALSE(justUpdated);
    EXPECT_FALSE(completed);
    EXPECT_EQ(statuses.size(), statusesBefore) << "events of a destroyed transfer are dropped";
}

} // namespace
} // namespace ombrix
