#include "SerialTestSupport.h"

#include "serial/Utf8ChunkDecoder.h"

#include <QDir>

#include <atomic>
#include <chrono>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>

namespace ombrix::test {
namespace {

TEST(SerialErrorTest, DescriptionsAndCaseNames)
{
    const std::vector<std::tuple<SerialError, QString, QString>> rows = {
        {SerialError::connectionFailed, "connectionFailed", "Échec de connexion au port série"},
        {SerialError::configurationFailed, "configurationFailed", "Échec de configuration du port série"},
        {SerialError::readFailed, "readFailed", "Échec de lecture du port série"},
        {SerialError::writeFailed, "writeFailed", "Échec d'écriture vers le port série"},
        {SerialError::noPortsAvailable, "noPortsAvailable", "Aucun port série disponible"},
        {SerialError::noDeviceFound, "noDeviceFound", "Aucun dispositif OMBRIX trouvé"},
    };
    for (const auto& [error, name, description] : rows) {
        EXPECT_EQ(caseName(error), name);
        EXPECT_EQ(errorDescription(error), description);
    }
}

TEST(Utf8ChunkDecoderTest, EverySplitPointKeepsEveryCharacter)
{
    const QByteArray text = QStringLiteral("héllo € 😀 ñ").toUtf8();
    for (qsizetype cut = 0; cut <= text.size(); ++cut) {
        for (qsizetype cut2 = cut; cut2 <= text.size(); ++cut2) {
            Utf8ChunkDecoder decoder;
            QString out;
            for (const QByteArray& part : {text.left(cut), text.mid(cut, cut2 - cut), text.mid(cut2)}) {
                const auto result = decoder.decode(part);
                EXPECT_TRUE(result.invalid.isEmpty()) << cut << "/" << cut2;
                out += result.text;
            }
            EXPECT_EQ(out, QString::fromUtf8(text)) << cut << "/" << cut2;
            EXPECT_FALSE(decoder.hasPending());
        }
    }
}

TEST(Utf8ChunkDecoderTest, InvalidBytesAreSetAsideAndValidTextKept)
{
    struct Row {
        QByteArray input;
        QString text;
        QByteArray invalid;
        bool pending;
    };
    const std::vector<Row> rows = {
        {"\xC3\x0A", "\n", "\xC3", false},                 // lead byte followed by a non-continuation
        {"ab\xFF" "cd", "abcd", "\xFF", false},            // never valid
        {"\xC0\x80x", "x", "\xC0\x80", false},             // overlong NUL
        {"\xED\xA0\x80", "", "\xED\xA0\x80", false},       // surrogate
        {"\xF4\x90\x80\x80", "", "\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"A\xE2\x82", "A", "", true},                      // incomplete at the end: held back
        {"\x80", "", "\x80", false},                       // lone continuation byte
    };
    for (const Row& row : rows) {
        Utf8ChunkDecoder decoder;
        const auto result = decoder.decode(row.input);
        EXPECT_EQ(result.text, row.text) << row.input.toHex().constData();
        EXPECT_EQ(result.invalid, row.invalid) << row.input.toHex().constData();
        EXPECT_EQ(decoder.hasPending(), row.pending) << row.input.toHex().constData();
    }
}

using SerialPortTest = LinkFixture;

TEST_F(SerialPortTest, ConfigureSetsRawNineSixHundredEightNOne)
{
    PtyReader& reader = addReader("ttyACM0");
    // Start from cooked settings with parity and flow control, as a previous user may have left them.
    termios cooked {};
    ASSERT_EQ(::tcgetattr(reader.watchFd(), &cooked), 0);
    cooked.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(::tcsetattr(reader.watchFd(), TCSANOW, &cooked), 0);

    ASSERT_FALSE(link->connectToPort(reader.path()).has_value());
    EXPECT_TRUE(link->isConnected());
    EXPECT_EQ(link->connectedPort(), reader.path());
    ASSERT_FALSE(link->configureSerialPort().has_value());

    termios t {};
    ASSERT_EQ(::tcgetattr(reader.watchFd(), &t), 0);
    EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    const QStringList lines = console->lines();
    EXPECT_EQ(lines.mid(0, 4), QStringList({"🔌 Connecting to port: " + reader.path(),
                                            "✅ Successfully opened port: " + reader.path(),
                                            "🧹 Flushed serial buffers for clean detection",
                                            "✅ Serial port configured successfully"}));
}

TEST_F(SerialPortTest, BytesOnTheWire)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);

    EXPECT_TRUE(link->writeData("$OMBRIX?\r"));
    EXPECT_EQ(reader.receive(9), QByteArray("$OMBRIX?\r"));
    EXPECT_TRUE(console->contains("📤 Writing 9 bytes: \"$OMBRIX?\\r\""));
    EXPECT_TRUE(console->contains("✅ Successfully wrote 9 bytes"));

    EXPECT_TRUE(link->sendCommand("PING"));
    EXPECT_EQ(reader.receive(6), QByteArray("PING\r\n"));
    EXPECT_TRUE(console->contains("📤 Sent command: PING"));

    EXPECT_TRUE(link->sendCommand("$UPDATE_ON\r"));
    EXPECT_EQ(reader.receive(13), QByteArray("$UPDATE_ON\r\r\n"));

    EXPECT_TRUE(link->sendRawData("0A1B"));
    EXPECT_EQ(reader.receive(4), QByteArray("0A1B"));
    EXPECT_TRUE(console->contains("📤 Sent raw data: 0A1B..."));

    EXPECT_TRUE(link->writeData("é😀"));
    EXPECT_EQ(reader.receive(6), QStringLiteral("é😀").toUtf8());

    link->disconnect(false);
    console->clear();
    EXPECT_FALSE(link->sendRawData("0A1B"));
    EXPECT_FALSE(link->sendCommand("PING"));
    EXPECT_FALSE(link->writeData("$VERSION?\r"));
    EXPECT_EQ(console->lines(), QStringList({"❌ Cannot send raw data: not connected", "❌ Cannot send command: not connected",
                                             "❌ WriteData called but not connected"}));
    EXPECT_TRUE(reader.drain().isEmpty());
}

TEST_F(SerialPortTest, EnumeratesCandidatesInByteOrder)
{
    for (const char* name : {"ttyUSB1", "ttyACM10", "ttyS0", "ttys000", "ttyACM2", "cu.usbmodem3", "ttyUSB0", "console"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString d = dir.path();
    EXPECT_EQ(link->enumerateSerialPorts(),
              QStringList({d + "/ttyACM10", d + "/ttyACM2", d + "/ttyUSB0", d + "/ttyUSB1"}));

    qputenv("OMBRIX_DEVICE_DIR", (d + "/missing").toLocal8Bit());
    EXPECT_TRUE(link->enumerateSerialPorts().isEmpty());
    EXPECT_TRUE(console->lines().last().startsWith("Erreur lors de l'énumération des ports série: "));
}

TEST_F(SerialPortTest, ExtractResponseValue)
{
    const std::vector<std::tuple<QString, QString, QString>> rows = {
        {"#VERSION!1.23\r", "VERSION", "1.23"},
        {"xx#SERIAL! 123 \r\n", "SERIAL", "123"},
        {"#VERSION!\r", "VERSION", ""},
        {"no marker here", "VERSION", ""},
        {"#VERSION!2.0", "VERSION", "2.0"},
        {"#SERIAL!12\r\n34\rzz", "SERIAL", "12\r\n34"},
        {"#VERSION!1\r#VERSION!2\r", "VERSION", "1"},
        {"#SERIAL!\t7000\u00A0\r", "SERIAL", "7000"},
    };
    for (const auto& [response, command, value] : rows)
        EXPECT_EQ(TestLink::extractResponseValue(response, command), value) << response.toStdString();
}

TEST_F(SerialPortTest, ReadWithoutPortChangesNothing)
{
    link->readData();
    EXPECT_EQ(console->lines(), QStringList({"❌ ReadData called but fileDescriptor is -1"}));
    EXPECT_TRUE(link->receiveBuffer().isEmpty());
}

// Each row: chunks sent 0.02 s apart on an open port with no request outstanding, then silence;
// the events and whether a filter line was printed.
TEST_F(SerialPortTest, ClassificationWithMarkersSplitAcrossChunks)
{
    struct Row {
        const char* name;
        QList<QByteArray> chunks;
        QStringList events;
        bool filtered;
    };
    const std::vector<Row> rows = {
        {"scan with CR LF", {"ABC123\r\n"}, {"data:ABC123\r\n"}, false},
        {"request echoed back", {"$SER", "IAL?"}, {}, true},
        {"empty serial answer", {"#SERIAL!\r"}, {}, true},
        {"identification outside a detection", {"#OMB", "RIX!"}, {}, true},
        {"image marker with no picture reception", {"#GET_", "IMAGE"}, {}, true},
        {"marker inside a line is scan text", {"AB$VER", "SION?CD"}, {"data:AB$VERSION?CD"}, false},
        {"answer marker inside a line is scan text", {"LOT#SERIAL!X"}, {"data:LOT#SERIAL!X"}, false},
        {"text before a message line is its own scan", {"X1\r\n", "#VERSION!2.0\r"}, {"data:X1\r\n"}, true},
        {"answer with no request outstanding", {"#VERSION!9.9\r\n"}, {}, true},
        {"a marker that never completes is a scan", {"#VER"}, {"data:#VER"}, false},
        {"accented scan split inside a character", {"caf\xC3", "\xA9 \xF0\x9F", "\x98\x80"}, {"data:café 😀"}, false},
    };
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        console->clear();
        delegate.take();
        for (const QByteArray& chunk : row.chunks) {
            reader.send(chunk);
            advance(0.02);
        }
        advance(0.5);
        EXPECT_EQ(delegate.take(), row.events);
        const QStringList lines = console->lines();
        const bool filtered = std::any_of(lines.begin(), lines.end(),
                                          [](const QString& l) { return l.startsWith("🚫 Filtering out protocol message: "); });
        EXPECT_EQ(filtered, row.filtered);
        EXPECT_TRUE(link->receiveBuffer().isEmpty());
    }
    EXPECT_TRUE(link->deviceVersion().isEmpty()) << "no scan changes the reader's identity";
    EXPECT_TRUE(link->deviceSerialNumber().isEmpty());
}

// At 9600 baud an answer often arrives in two reads: its value must not be cut at the read
// boundary, and its line end, arriving later, is no scan.
TEST_F(SerialPortTest, DeviceAnswersSplitAcrossReadsKeepTheirWholeValue)
{
    PtyReader& reader = addReader("ttyACM0", PtyReader::Mode::silent);
    openDirectly(reader);
    link->requestDeviceInfo();

    reader.send("#VERSION!2.");
    advance(0.02);
    reader.send("10\r");
    advance(0.02);
    reader.send("\n");
    advance(0.02);
    EXPECT_EQ(link->deviceVersion(), "2.10");

    reader.send("#SERIAL!70");
    advance(0.02);
    reader.send("01234\r\n");
    advance(0.02);
    EXPECT_EQ(link->deviceSerialNumber(), "7001234");
    advance(0.5);
    EXPECT_EQ(delegate.take(), QStringList({"info:2.10/7001234"})) << "no line end is typed as a scan";

    // An answer whose line never ends is taken once the line has been silent.
    link->requestDeviceInfo();
    reader.send("#VERSION!3.1");
    advance(0.1);
    EXPECT_TRUE(link->deviceVersion().isEmpty()) << "not taken before its line ends or goes silent";
    advance(0.3);
    EXPECT_EQ(link->deviceVersion(), "3.1");
    EXPECT_TRUE(link->receiveBuffer().isEmpty());
    advance(2.0);
    EXPECT_EQ(delegate.take(), QStringList({"info:3.1/7000000"}));
}

TEST_F(SerialPortTest, ScanEndsAfterMoreThanTwoTenthsOfSilence)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);

    reader.send("ABC");
    advance(0.1);
    reader.send("123");
    advance(0.6);
    EXPECT_EQ(delegate.take(), QStringList({"data:ABC123"}));

    reader.send("ABC");
    advance(0.3);
    reader.send("123");
    advance(0.6);
    EXPECT_EQ(delegate.take(), QStringList({"data:ABC", "data:123"}));

    // Delivery comes after more than 0.2 s and within 0.26 s of the last byte.
    reader.send("XYZ");
    loop.advance(0.01);
    const double arrived = loop.now();
    for (int i = 0; i < 30 && delegate.events.isEmpty(); ++i)
        loop.advance(0.01);
    ASSERT_EQ(delegate.events, QStringList({"data:XYZ"}));
    EXPECT_GT(delegate.times[0] - arrived, 0.2);
    EXPECT_LE(delegate.times[0] - arrived, 0.26);
}

// Silence is measured on the monotonic clock: a wall-clock step neither ends nor delays a scan.
TEST_F(SerialPortTest, WallClockStepsDoNotMergeOrSplitScans)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);
    reader.send("AB");
    advance(0.05);
    loop.stepWallClock(-60);
    reader.send("CD");
    advance(0.05);
    loop.stepWallClock(+3600);
    advance(0.3);
    EXPECT_EQ(delegate.take(), QStringList({"data:ABCD"}));
}

// A scan with bytes that are not UTF-8 would type another code than the one scanned: it is
// reported with its raw bytes and dropped whole (kept for the log through the rejection event).
TEST_F(SerialPortTest, ScansWithInvalidBytesAreNeverTyped)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);

    reader.send("AB");
    advance(0.02);
    reader.send("\xFF");
    advance(0.02);
    reader.send("CD");
    advance(0.5);
    EXPECT_TRUE(console->contains("❌ Failed to decode data as UTF-8, raw bytes: ff"));
    EXPECT_EQ(delegate.take(), QStringList({"rejected-utf8:ABCD"}));

    // The next scan is clean again.
    reader.send("EF\r\n");
    advance(0.5);
    EXPECT_EQ(delegate.take(), QStringList({"data:EF\r\n"}));

    // A character start that never completes is reported once the line goes silent, and taints its scan.
    console->clear();
    reader.send("X\xE2\x82");
    advance(0.5);
    EXPECT_TRUE(console->contains("❌ Failed to decode data as UTF-8, raw bytes: e2 82"));
    EXPECT_EQ(delegate.take(), QStringList({"rejected-utf8:X"}));

    // Invalid bytes alone make no event.
    reader.send("\xFF\xFE");
    advance(0.5);
    EXPECT_TRUE(delegate.take().isEmpty());
}

// A stream without a pause is cut into bounded pieces that are never typed, and memory stays bounded.
TEST_F(SerialPortTest, OverlongScanIsRejectedInBoundedPieces)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);
    const QByteArray block(1000, 'A');
    for (int i = 0; i < 40; ++i) {
        reader.send(block);
        advance(0.05);
        ASSERT_LE(link->receiveBuffer().size(), 17 * 1024);
    }
    advance(0.5);
    const QStringList events = delegate.take();
    ASSERT_FALSE(events.isEmpty());
    qsizetype total = 0;
    for (const QString& event : events) {
        ASSERT_TRUE(event.startsWith("rejected-long:")) << event.left(40).toStdString();
        total += event.size() - QStringLiteral("rejected-long:").size();
    }
    EXPECT_EQ(total, 40 * 1000) << "every character reaches the log";
    EXPECT_TRUE(console->contains("🚫 Scan not typed: longer than 16 KiB (kept in the log)"));
    reader.send("OK");
    advance(0.5);
    EXPECT_EQ(delegate.take(), QStringList({"data:OK"}));
}

TEST_F(SerialPortTest, PermissionDeniedSaysWhyAndWhatToDo)
{
    PtyReader& reader = addReader("ttyACM0");
    link->failOpenWith = EACCES;
    link->startAutoDetection(false);
    const QStringList lines = console->lines();
    const qsizetype failure = lines.indexOf("❌ Failed to connect to " + reader.path() + ": connectionFailed");
    ASSERT_GE(failure, 0);
    ASSERT_LT(failure + 1, lines.size());
    const QString hint = lines.at(failure + 1);
    EXPECT_TRUE(hint.contains(QString::fromLocal8Bit(std::strerror(EACCES)))) << hint.toStdString();
    EXPECT_TRUE(hint.contains("sudo usermod -aG dialout $USER")) << hint.toStdString();
    EXPECT_FALSE(link->isConnected());

    // Other open failures (a missing node) print no permission hint.
    console->clear();
    link->failOpenWith = ENOENT;
    advance(0.2);
    EXPECT_FALSE(console->lines().join("\n").contains("dialout"));
}

TEST_F(SerialPortTest, DisconnectOfAnUnidentifiedPortReportsNothingAndRemembersThePort)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);
    link->disconnect(false);
    EXPECT_TRUE(delegate.take().isEmpty()) << "the port never answered as a reader";
    EXPECT_FALSE(link->isConnected());
    EXPECT_TRUE(link->connectedPort().isEmpty());
    EXPECT_EQ(link->lastConnectedPort(), reader.path());
    link->disconnect(false);
    EXPECT_TRUE(delegate.take().isEmpty());
    advance(10);
    EXPECT_TRUE(delegate.take().isEmpty());
    EXPECT_FALSE(console->contains("❌ ReadData called but fileDescriptor is -1"));
}

TEST_F(SerialPortTest, PreservedDisconnectSchedulesReconnectionOnlyWithAutoReconnect)
{
    for (const bool autoReconnect : {true, false}) {
        SCOPED_TRACE(autoReconnect);
        console->clear();
        PtyReader& reader = addReader(autoReconnect ? "ttyACM0" : "ttyACM1");
        openDirectly(reader);
        if (autoReconnect)
            link->enableAutoReconnection();
        link->disconnect(true);
        EXPECT_EQ(link->autoReconnectEnabled(), autoReconnect);
        EXPECT_EQ(link->reconnectionPending(), autoReconnect);
        EXPECT_EQ(console->contains("🔄 Auto-reconnection preserved, scheduling reconnection in 3 seconds..."), autoReconnect);
        advance(2.99);
        EXPECT_FALSE(console->contains("🔄 Attempting automatic reconnection..."));
        advance(0.02);
        EXPECT_EQ(console->count("🔄 Attempting automatic reconnection..."), autoReconnect ? 1 : 0);
        link->disconnect(false);
        readers.clear();
    }
}

// A worker writes without pause while the main thread closes the port and reopens descriptors:
// no byte may ever reach a descriptor that was closed or reused.
TEST_F(SerialPortTest, CloseWhileAnotherThreadWrites)
{
    PtyReader& reader = addReader("ttyACM0");
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread worker;
    const ConsoleObserver quiet = setConsoleObserver({}); // keep the thousands of lines out of memory
    for (int round = 0; round < 200; ++round) {
        ASSERT_FALSE(link->connectToPort(reader.path()).has_value());
        ASSERT_FALSE(link->configureSerialPort().has_value());
        if (round == 0) {
            worker = std::thread([&] {
                while (!stop) {
                    if (link->sendRawData("x"))
                        ++sent;
                }
            });
        }
        // Each round closes only once the worker has written through the open port, so the close
        // always meets a writing thread, however late the worker gets the processor.
        reader.drain();
        const int sentBefore = sent.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sent.load() == sentBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (sent.load() == sentBefore) {
            ADD_FAILURE() << "the worker never wrote in round " << round;
            break;
        }
        reader.drain();
        const int fd = link->descriptor();
        link->disconnect(false);
        // The lowest free number is the one just closed: a pipe now takes it.
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const bool reused = pipeFds[1] == fd || pipeFds[0] == fd;
        std::this_thread::yield();
        char buffer[64];
        ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
        EXPECT_LE(::read(pipeFds[0], buffer, sizeof buffer), 0) << "a write reached a reused descriptor (reused=" << reused << ")";
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
    stop = true;
    worker.join();
    setConsoleObserver(quiet);
    EXPECT_GT(sent.load(), 0);
}

// A write that meets a full queue waits for room instead of dropping the rest, and a device that
// stops reading makes the write fail within its time bound instead of freezing the program.
TEST_F(SerialPortTest, WritesAreWholeOrReportedFailures)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);
    const QString big(200'000, u'A'); // far more than the terminal's queue holds
    QByteArray received;
    std::thread drainer([&] { received = reader.receive(big.size()); });
    const bool sent = link->sendRawData(big);
    drainer.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(received.size(), big.size());
    EXPECT_EQ(received, big.toUtf8());

    reader.stopReading();
    EXPECT_FALSE(link->sendRawData(QString(600, u'B')));
    EXPECT_FALSE(console->lines().filter("❌ Failed to send raw data: ").isEmpty());
    EXPECT_TRUE(link->isConnected()) << "a failed write does not close the port";
}

// Exclusive use: no other program can open the reader's port and read its scans meanwhile.
TEST_F(SerialPortTest, PortIsHeldExclusively)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);
    int exclusive = 0;
    ASSERT_EQ(::ioctl(link->descriptor(), TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0);
    if (::geteuid() != 0) { // the super-user may open an exclusive terminal anyway
        const int other = ::open(QFile::encodeName(reader.path()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_EQ(other, -1);
        EXPECT_EQ(errno, EBUSY);
        if (other >= 0)
            ::close(other);
    }
}

} // namespace
} // namespace ombrix::test
