// The port itself: configuration, bytes on the wire, candidates, permissions, disconnection,
// writes from other threads and exclusive use.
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

// Each of the six errors maps to its enumerator name and to its French user-facing description.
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

using SerialPortTest = LinkFixture;

TEST_F(SerialPortTest, ConfigureSetsRawNineSixHundredEightNOne)
{
    PtyReader& reader = addReader("ttyACM0");
    // Start from cooked settings with parity and flow control, as a previous user may have left them.
    termios cooked {};
    // The terminal is put into cooked mode with parity, two stop bits, hardware flow control,
    // canonical input, echo, signals, CR translation, XON and output processing, so that
    // configureSerialPort has to clear every one of them.
    ASSERT_EQ(::tcgetattr(reader.watchFd(), &cooked), 0);
    cooked.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(::tcsetattr(reader.watchFd(), TCSANOW, &cooked), 0);

    // An empty optional means success; a value would carry the PortFailure.
    ASSERT_FALSE(link->connectToPort(reader.path()).has_value());
    EXPECT_TRUE(link->isConnected());
    EXPECT_EQ(link->connectedPort(), reader.path());
    ASSERT_FALSE(link->configureSerialPort().has_value());

    termios t {};
    ASSERT_EQ(::tcgetattr(reader.watchFd(), &t), 0);
    // The expected result is 9600 baud both ways, 8 data bits, no parity, one stop bit and no
    // hardware flow control. The receiver is enabled and modem lines are ignored, and every local,
    // input and output flag is cleared.
    EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    // VMIN 0 with VTIME 1 makes a read return as soon as bytes arrive, or after at most a tenth of
    // a second with none.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    const QStringList lines = console->lines();
    // The first four console lines must appear in this order, with the buffer flush coming right
    // after the open.
    EXPECT_EQ(lines.mid(0, 4), QStringList({"🔌 Connecting to port: " + reader.path(),
                                            "✅ Successfully opened port: " + reader.path(),
                                            "🧹 Flushed serial buffers for clean detection",
                                            "✅ Serial port configured successfully"}));
}

TEST_F(SerialPortTest, BytesOnTheWire)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);

    // writeData sends the text unchanged: 9 bytes including the CR.
    EXPECT_TRUE(link->writeData("$OMBRIX?\r"));
    EXPECT_EQ(reader.receive(9), QByteArray("$OMBRIX?\r"));
    EXPECT_TRUE(console->contains("📤 Writing 9 bytes: \"$OMBRIX?\\r\""));
    EXPECT_TRUE(console->contains("✅ Successfully wrote 9 bytes"));

    // sendCommand appends CR LF, so "PING" becomes 6 bytes.
    EXPECT_TRUE(link->sendCommand("PING"));
    EXPECT_EQ(reader.receive(6), QByteArray("PING\r\n"));
    EXPECT_TRUE(console->contains("📤 Sent command: PING"));

    // The CR LF is added even when the command already ends in CR: 11 characters become 13 bytes.
    EXPECT_TRUE(link->sendCommand("$UPDATE_ON\r"));
    EXPECT_EQ(reader.receive(13), QByteArray("$UPDATE_ON\r\r\n"));

    EXPECT_TRUE(link->sendRawData("0A1B"));
    EXPECT_EQ(reader.receive(4), QByteArray("0A1B"));
    EXPECT_TRUE(console->contains("📤 Sent raw data: 0A1B..."));

    // Text goes out as UTF-8: é takes 2 bytes and 😀 takes 4, 6 in all.
    EXPECT_TRUE(link->writeData("é😀"));
    EXPECT_EQ(reader.receive(6), QStringLiteral("é😀").toUtf8());

    // Once disconnected, each send fails and prints its own line, and no byte reaches the reader.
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
    // Empty files are created in the device directory the fixture sets through OMBRIX_DEVICE_DIR.
    for (const char* name : {"ttyUSB1", "ttyACM10", "ttyS0", "ttys000", "ttyACM2", "cu.usbmodem3", "ttyUSB0", "console"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString d = dir.path();
    // Only the ttyACM and ttyUSB names are kept, sorted byte by byte, so ttyACM10 comes before
    // ttyACM2.
    EXPECT_EQ(link->enumerateSerialPorts(),
              QStringList({d + "/ttyACM10", d + "/ttyACM2", d + "/ttyUSB0", d + "/ttyUSB1"}));

    // A missing directory yields an empty list and prints a French error line.
    qputenv("OMBRIX_DEVICE_DIR", (d + "/missing").toLocal8Bit());
    EXPECT_TRUE(link->enumerateSerialPorts().isEmpty());
    EXPECT_TRUE(console->lines().last().startsWith("Erreur lors de l'énumération des ports série: "));
}

TEST_F(SerialPortTest, ExtractResponseValue)
{
    // The rows show the rules: the value follows "#COMMAND!" up to the first CR that is not
    // followed by LF, or to the end of the text. A CR LF pair stays inside the value. Surrounding
    // whitespace, including tab and no-break space, is trimmed. An absent marker or an empty value
    // gives "".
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
    // With no open descriptor, the read only prints its error and leaves the receive buffer empty.
    link->readData();
    EXPECT_EQ(console->lines(), QStringList({"❌ ReadData called but fileDescriptor is -1"}));
    EXPECT_TRUE(link->receiveBuffer().isEmpty());
}

TEST_F(SerialPortTest, PermissionDeniedSaysWhyAndWhatToDo)
{
    PtyReader& reader = addReader("ttyACM0");
    // Makes openDevice fail with EACCES, the way the system would refuse a port without
    // permission.
    link->failOpenWith = EACCES;
    link->startAutoDetection(false);
    const QStringList lines = console->lines();
    const qsizetype failure = lines.indexOf("❌ Failed to connect to " + reader.path() + ": connectionFailed");
    ASSERT_GE(failure, 0);
    ASSERT_LT(failure + 1, lines.size());
    // The line right after the failure must give the system's reason and the command that adds the
    // user to the dialout group.
    const QString hint = lines.at(failure + 1);
    EXPECT_TRUE(hint.contains(QString::fromLocal8Bit(std::strerror(EACCES)))) << hint.toStdString();
    EXPECT_TRUE(hint.contains("sudo usermod -aG dialout $USER")) << hint.toStdString();
    EXPECT_FALSE(link->isConnected());

    // Other open failures (a missing node) print no permission hint.
    console->clear();
    // With ENOENT, nothing printed over the next 0.2 s may carry the dialout hint.
    link->failOpenWith = ENOENT;
    advance(0.2);
    EXPECT_FALSE(console->lines().join("\n").contains("dialout"));
}

TEST_F(SerialPortTest, DisconnectOfAnUnidentifiedPortReportsNothingAndRemembersThePort)
{
    PtyReader& reader = addReader("ttyACM0");
    openDirectly(reader);
    // The port never identified itself, so the delegate gets no event; connectedPort is cleared
    // while lastConnectedPort keeps the path.
    link->disconnect(false);
    EXPECT_TRUE(delegate.take().isEmpty()) << "the port never answered as a reader";
    EXPECT_FALSE(link->isConnected());
    EXPECT_TRUE(link->connectedPort().isEmpty());
    EXPECT_EQ(link->lastConnectedPort(), reader.path());
    // A second disconnect, and ten further seconds of loop time, still report nothing and attempt
    // no read on the closed descriptor.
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
        // Each pass uses its own port name, and the readers are cleared at the end of the pass.
        PtyReader& reader = addReader(autoReconnect ? "ttyACM0" : "ttyACM1");
        openDirectly(reader);
        if (autoReconnect)
            link->enableAutoReconnection();
        // disconnect(true) schedules a reconnection only when auto-reconnection was enabled.
        link->disconnect(true);
        EXPECT_EQ(link->autoReconnectEnabled(), autoReconnect);
        EXPECT_EQ(link->reconnectionPending(), autoReconnect);
        EXPECT_EQ(console->contains("🔄 Auto-reconnection preserved, scheduling reconnection in 3 seconds..."), autoReconnect);
        // The attempt must not have come by 2.99 s and must come exactly once by 3.01 s.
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
    // setConsoleObserver returns the previous observer, which is put back at the end. Until then,
    // the link's writes are not noted for the fixture's readers.
    const ConsoleObserver quiet = setConsoleObserver({}); // keep the thousands of lines out of memory
    for (int round = 0; round < 200; ++round) {
        ASSERT_FALSE(link->connectToPort(reader.path()).has_value());
        ASSERT_FALSE(link->configureSerialPort().has_value());
        // The worker starts only once the port is first open. It then keeps calling sendRawData
        // through every close and reopen, and counts each success.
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
        // The wait for the worker's next successful write is bounded at 30 s, so a stalled worker
        // fails the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sent.load() == sentBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (sent.load() == sentBefore) {
            ADD_FAILURE() << "the worker never wrote in round " << round;
            break;
        }
        reader.drain();
        // The descriptor number is saved before the close, to check whether the pipe takes it
        // over.
        const int fd = link->descriptor();
        link->disconnect(false);
        // The lowest free number is the one just closed: a pipe now takes it.
        int pipeFds[2];
        // A pipe takes the lowest free descriptor numbers, so it usually reuses the closed one;
        // reused records whether it did, for the failure message.
        ASSERT_EQ(::pipe(pipeFds), 0);
        const bool reused = pipeFds[1] == fd || pipeFds[0] == fd;
        // The yield gives the worker a chance to write; the read end is then made non-blocking, so
        // an empty pipe reads -1 instead of waiting.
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
    // The drainer thread reads 200 000 bytes while the write runs, which the test needs for the
    // write to finish; the received bytes must equal the text's UTF-8 exactly.
    const QString big(200'000, u'A'); // far more than the terminal's queue holds
    QByteArray received;
    std::thread drainer([&] { received = reader.receive(big.size()); });
    const bool sent = link->sendRawData(big);
    drainer.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(received.size(), big.size());
    EXPECT_EQ(received, big.toUtf8());

    // With the reader no longer reading, a 600-byte send must return false and print its failure,
    // and the port stays connected.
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
    // TIOCGEXCL reads the terminal's exclusive-mode flag, which must be set after opening.
    ASSERT_EQ(::ioctl(link->descriptor(), TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0);
    if (::geteuid() != 0) { // the super-user may open an exclusive terminal anyway
        // A second open of the same path must fail with EBUSY; it is skipped for the super-user,
        // and any descriptor it did open is closed.
        const int other = ::open(QFile::encodeName(reader.path()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_EQ(other, -1);
        EXPECT_EQ(errno, EBUSY);
        if (other >= 0)
            ::close(other);
    }
}

} // namespace
} // namespace ombrix::test
