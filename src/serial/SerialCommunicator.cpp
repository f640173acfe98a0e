#include "serial/SerialCommunicator.h"

#include "core/Console.h"
#include "core/Text.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace ombrix {

namespace {

constexpr double readInterval = 0.01;
constexpr double scanCheckInterval = 0.05;
constexpr double scanSilence = 0.2;
constexpr double deviceCheckInterval = 2.0;
constexpr double initDelay = 3.0;
constexpr double testInterval = 2.0;
constexpr double detectionWindow = 15.0;
constexpr double nextPortDelay = 0.1;
constexpr double retryDelay = 5.0;
constexpr double reconnectDelay = 3.0;
constexpr double deviceInfoDelay = 0.5;
constexpr double serialRequestDelay = 0.2;
constexpr double deviceInfoTimeoutDelay = 2.0;
constexpr std::size_t readSize = 256;

const QString defaultVersion = QStringLiteral("1.00");
const QString defaultSerialNumber = QStringLiteral("7000000");
const QString identificationRequest = QStringLiteral("$OMBRIX?\r");

// Tested in this order by the filter of received protocol text.
const QStringList protocolMarkers = {
    QStringLiteral("#OMBRIX!"),  QStringLiteral("$OMBRIX?"), QStringLiteral("#VERSION!"),  QStringLiteral("#SERIAL!"),
    QStringLiteral("$VERSION?"), QStringLiteral("$SERIAL?"), QStringLiteral("#GET_IMAGE"), QStringLiteral("$GET_IMAGE"),
};

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString deviceDirectory()
{
    const QString dir = qEnvironmentVariable("OMBRIX_DEVICE_DIR");
    return dir.isEmpty() ? QStringLiteral("/dev") : dir;
}

bool fileExists(const QString& path)
{
    struct stat info {};
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

QString systemMessage(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

template <typename F>
void SerialCommunicator::notify(F&& call)
{
    if (delegate_)
        call(*delegate_);
}

template <typename F>
void SerialCommunicator::post(F&& call)
{
    loop.post(lifetime.guard([this, call = std::forward<F>(call)]() mutable { notify(call); }));
}

SerialCommunicator::SerialCommunicator(MainLoop& mainLoop, SerialCommunicatorDelegate* delegate)
    : loop(mainLoop), delegate_(delegate)
{
}

SerialCommunicator::~SerialCommunicator()
{
    disconnect(false);
}

int SerialCommunicator::openDevice(const QByteArray& path, int flags)
{
    return ::open(path.constData(), flags);
}

// ---- Port access ----------------------------------------------------------------------------

QStringList SerialCommunicator::enumerateSerialPorts()
{
    const QString dir = deviceDirectory();
    QStringList names;
    std::unique_ptr<DIR, DirCloser> listing(::opendir(QFile::encodeName(dir).constData()));
    if (!listing) {
        consoleLine(QStringLiteral("Erreur lors de l'énumération des ports série: %1").arg(systemMessage(errno)));
    } else {
        while (const dirent* entry = ::readdir(listing.get()))
            names.append(QFile::decodeName(entry->d_name));
    }
    QStringList ports;
    for (const char* prefix : {"ttyACM", "ttyUSB"}) {
        for (const QString& name : std::as_const(names)) {
            if (name.startsWith(QLatin1String(prefix)))
                ports.append(dir + u'/' + name);
        }
    }
    std::sort(ports.begin(), ports.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    return ports;
}

std::optional<PortFailure> SerialCommunicator::connectToPort(const QString& path)
{
    consoleLine(QStringLiteral("🔌 Connecting to port: %1").arg(path));
    const int fd = openDevice(QFile::encodeName(path), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return PortFailure{SerialError::connectionFailed, errno};
    {
        std::lock_guard lock(descriptorMutex);
        const int previous = fileDescriptor.exchange(fd);
        if (previous != -1)
            ::close(previous); // at most one port is open: a stray descriptor is never leaked
    }
    currentPort = path;
    consoleLine(QStringLiteral("✅ Successfully opened port: %1").arg(path));
    ::tcflush(fd, TCIOFLUSH);
    consoleLine(QStringLiteral("🧹 Flushed serial buffers for clean detection"));
    return std::nullopt;
}

std::optional<PortFailure> SerialCommunicator::configureSerialPort()
{
    const int fd = fileDescriptor.load();
    termios options {};
    if (::tcgetattr(fd, &options) != 0)
        return PortFailure{SerialError::configurationFailed, errno};
    ::cfsetispeed(&options, B9600);
    ::cfsetospeed(&options, B9600);
    options.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    options.c_cflag |= CS8 | CREAD | CLOCAL;
    options.c_lflag = 0;
    options.c_iflag = 0;
    options.c_oflag = 0;
    options.c_cc[VMIN] = 0;
    options.c_cc[VTIME] = 1;
    if (::tcsetattr(fd, TCSANOW, &options) != 0)
        return PortFailure{SerialError::configurationFailed, errno};
    ::tcflush(fd, TCIOFLUSH);
    consoleLine(QStringLiteral("✅ Serial port configured successfully"));
    return std::nullopt;
}

void SerialCommunicator::reportPortFailure(const QString& line, const QString& path, const PortFailure& failure)
{
    consoleLine(line);
    if (failure.systemError == EACCES || failure.systemError == EPERM) {
        consoleLine(QStringLiteral("🔒 Permission denied on %1 (%2): add your user to the dialout group with "
                                   "\"sudo usermod -aG dialout $USER\", then log out and log in again")
                        .arg(path, systemMessage(failure.systemError)));
    }
}

void SerialCommunicator::startReading()
{
    readTimer.cancel();
    timeoutCheckTimer.cancel();
    disconnectionCheckTimer.cancel();
    readTimer = loop.repeating(readInterval, lifetime.guard([this] { readData(); }));
    timeoutCheckTimer = loop.repeating(scanCheckInterval, lifetime.guard([this] { checkTimeout(); }));
    if (!isDetecting_)
        disconnectionCheckTimer = loop.repeating(deviceCheckInterval, lifetime.guard([this] { checkDisconnection(); }));
}

void SerialCommunicator::readData()
{
    const int fd = fileDescriptor.load();
    if (fd == -1) {
        consoleLine(QStringLiteral("❌ ReadData called but fileDescriptor is -1"));
        return;
    }
    char buffer[readSize];
    const ssize_t count = ::read(fd, buffer, readSize);
    if (count < 0) {
        if (errno != EAGAIN)
            consoleLine(QStringLiteral("❌ Error reading from serial port: errno %1").arg(errno));
        return;
    }
    if (count == 0)
        return;
    lastReadTime = loop.monotonicNow();
    const Utf8ChunkDecoder::Result decoded = decoder.decode(QByteArray(buffer, static_cast<qsizetype>(count)));
    if (!decoded.invalid.isEmpty())
        reportDecodeFailure(decoded.invalid);
    if (decoded.text.isEmpty())
        return;
    dataBuffer += decoded.text;
    lastDataTime = loop.monotonicNow();
    processReceivedData();
}

void SerialCommunicator::reportDecodeFailure(const QByteArray& bytes)
{
    QStringList hex;
    for (const char byte : bytes)
        hex.append(QString::number(static_cast<unsigned char>(byte), 16));
    consoleLine(QStringLiteral("❌ Failed to decode data as UTF-8, raw bytes: %1").arg(hex.join(u' ')));
}

bool SerialCommunicator::writeData(const QString& text)
{
    std::lock_guard lock(descriptorMutex);
    const int fd = fileDescriptor.load();
    if (fd == -1) {
        consoleLine(QStringLiteral("❌ WriteData called but not connected"));
        return false;
    }
    const QByteArray bytes = text.toUtf8();
    consoleLine(QStringLiteral("📤 Writing %1 bytes: %2").arg(bytes.size()).arg(debugLiteral(text)));
    const ssize_t written = ::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (written < 0) {
        consoleLine(QStringLiteral("❌ Write failed with errno: %1").arg(errno));
        post([this](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidFailWithError(*this, SerialError::writeFailed); });
        return false;
    }
    consoleLine(QStringLiteral("✅ Successfully wrote %1 bytes").arg(written));
    ::tcdrain(fd);
    return written == bytes.size();
}

void SerialCommunicator::closeDescriptor()
{
    std::lock_guard lock(descriptorMutex);
    const int fd = fileDescriptor.exchange(-1);
    if (fd != -1)
        ::close(fd);
}

void SerialCommunicator::disconnect(bool preserveAutoReconnect)
{
    readTimer.cancel();
    detectionTimer.cancel();
    timeoutCheckTimer.cancel();
    disconnectionCheckTimer.cancel();
    reconnectionTimer.cancel();
    const bool wasAutoReconnect = autoReconnectEnabled_;
    if (fileDescriptor.load() != -1) {
        closeDescriptor();
        const QString port = currentPort;
        notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidDisconnectFromPort(*this, port); });
    }
    if (!currentPort.isEmpty())
        lastConnectedPort_ = currentPort;
    currentPort.clear();
    dataBuffer.clear();
    decoder.reset();
    lastDataTime = 0;
    isDetecting_ = false;
    if (!preserveAutoReconnect)
        autoReconnectEnabled_ = false;
    if (preserveAutoReconnect && wasAutoReconnect) {
        consoleLine(QStringLiteral("🔄 Auto-reconnection preserved, scheduling reconnection in 3 seconds..."));
        scheduleReconnection(reconnectDelay);
    }
}

void SerialCommunicator::scheduleReconnection(double seconds, bool probeLastPort)
{
    reconnectionTimer =
        loop.oneShot(seconds, lifetime.guard([this, probeLastPort] { attemptReconnection(probeLastPort); }));
}

// ---- Reception and commands -----------------------------------------------------------------

void SerialCommunicator::processReceivedData(bool lineSilent)
{
    if (isDetecting_) {
        if (dataBuffer.contains(QStringLiteral("#OMBRIX!")))
            handleIdentification();
        return;
    }
    // The in-band image branch takes the buffer here once image transfers are received.

    // A device answer is taken once its line has ended: at 9600 baud an answer often spans two
    // reads, and taking it at its marker would cut its value short.
    const QString versionMarker = QStringLiteral("#VERSION!");
    const QString serialMarker = QStringLiteral("#SERIAL!");
    if (dataBuffer.contains(versionMarker)) {
        if (lineSilent || answerLineEnded(versionMarker))
            handleVersionAnswer();
        return;
    }
    if (dataBuffer.contains(serialMarker)) {
        if (!lineSilent && !answerLineEnded(serialMarker))
            return;
        if (!extractResponseValue(dataBuffer, QStringLiteral("SERIAL")).isEmpty()) {
            handleSerialAnswer();
            return;
        }
    }
    for (const QString& marker : protocolMarkers) {
        if (dataBuffer.contains(marker)) {
            consoleLine(QStringLiteral("🚫 Filtering out protocol message: %1").arg(debugLiteral(dataBuffer)));
            dataBuffer.clear();
            return;
        }
    }
    applyScanEndRule();
}

bool SerialCommunicator::answerLineEnded(const QString& marker) const
{
    const qsizetype at = dataBuffer.indexOf(marker);
    return at >= 0 && dataBuffer.indexOf(u'\r', at + marker.size()) >= 0;
}

void SerialCommunicator::checkTimeout()
{
    if (isDetecting_)
        return;
    // Bytes held back as the start of a character that never completed are reported once the line is silent.
    if (decoder.hasPending() && loop.monotonicNow() - lastReadTime > scanSilence)
        reportDecodeFailure(decoder.takePending());
    // Once the line is silent, an answer still waiting for its line end is taken as it stands.
    if (!dataBuffer.isEmpty() && loop.monotonicNow() - lastDataTime > scanSilence) {
        processReceivedData(true);
        return;
    }
    applyScanEndRule();
}

void SerialCommunicator::deliverPendingScan()
{
    if (isConnected() && !isDetecting_) {
        readTimer.cancel();
        for (int i = 0; i < 64 && isConnected(); ++i) {
            const qsizetype before = dataBuffer.size();
            readData();
            if (dataBuffer.size() == before)
                break;
        }
    }
    if (isDetecting_ || dataBuffer.isEmpty())
        return;
    QString scan;
    scan.swap(dataBuffer);
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidReceiveData(*this, scan); });
}

void SerialCommunicator::applyScanEndRule()
{
    if (isDetecting_)
        return;
    const double elapsed = loop.monotonicNow() - lastDataTime;
    if (!dataBuffer.isEmpty() && elapsed > scanSilence) {
        QString scan;
        scan.swap(dataBuffer);
        post([this, scan](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidReceiveData(*this, scan); });
    }
}

QString SerialCommunicator::extractResponseValue(const QString& response, const QString& command)
{
    const QString marker = u'#' + command + u'!';
    const qsizetype start = response.indexOf(marker);
    if (start < 0)
        return {};
    const qsizetype valueStart = start + marker.size();
    qsizetype end = response.size();
    for (qsizetype i = valueStart; i < response.size(); ++i) {
        if (response.at(i) == u'\r' && !(i + 1 < response.size() && response.at(i + 1) == u'\n')) {
            end = i;
            break;
        }
    }
    return trimmedText(response.mid(valueStart, end - valueStart));
}

bool SerialCommunicator::sendCommand(const QString& command)
{
    std::lock_guard lock(descriptorMutex);
    const int fd = fileDescriptor.load();
    if (fd < 0) {
        consoleLine(QStringLiteral("❌ Cannot send command: not connected"));
        return false;
    }
    const QByteArray bytes = (command + QStringLiteral("\r\n")).toUtf8();
    const ssize_t written = ::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (written == bytes.size()) {
        consoleLine(QStringLiteral("📤 Sent command: %1").arg(command));
        return true;
    }
    consoleLine(QStringLiteral("❌ Failed to send command: %1").arg(command));
    return false;
}

bool SerialCommunicator::sendRawData(const QString& text)
{
    std::lock_guard lock(descriptorMutex);
    const int fd = fileDescriptor.load();
    if (fd < 0) {
        consoleLine(QStringLiteral("❌ Cannot send raw data: not connected"));
        return false;
    }
    const QByteArray bytes = text.toUtf8();
    const ssize_t written = ::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (written == bytes.size()) {
        ::tcdrain(fd);
        consoleLine(QStringLiteral("📤 Sent raw data: %1...").arg(graphemePrefix(text, 50)));
        return true;
    }
    consoleLine(QStringLiteral("❌ Failed to send raw data: %1/%2 bytes").arg(written).arg(bytes.size()));
    return false;
}

// ---- Detection ------------------------------------------------------------------------------

void SerialCommunicator::startAutoDetection(bool enableAutoReconnect)
{
    if (isDetecting_) {
        consoleLine(QStringLiteral("🚫 Auto-detection already in progress"));
        return;
    }
    consoleLine(QStringLiteral("🚀 Starting auto detection..."));
    consoleLine(QStringLiteral("🔍 Detection parameters: timeout=15s, init_delay=3s, test_interval=2s"));
    isDetecting_ = true;
    autoReconnectEnabled_ = enableAutoReconnect;
    currentPortIndex = 0;
    availablePorts = enumerateSerialPorts();
    QStringList quoted;
    for (const QString& port : std::as_const(availablePorts))
        quoted.append(u'"' + port + u'"');
    consoleLine(QStringLiteral("📋 Found %1 serial ports: [%2]").arg(availablePorts.size()).arg(quoted.join(QStringLiteral(", "))));
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidStartDetection(*this, true); });
    if (!availablePorts.isEmpty()) {
        tryNextPort();
        return;
    }
    consoleLine(QStringLiteral("❌ No serial ports available"));
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidFailWithError(*this, SerialError::noPortsAvailable); });
    isDetecting_ = false;
    if (autoReconnectEnabled_) {
        consoleLine(QStringLiteral("🔄 No ports available, retrying reconnection in 5 seconds..."));
        scheduleReconnection(retryDelay);
    }
}

void SerialCommunicator::tryNextPort()
{
    if (!isDetecting_) {
        consoleLine(QStringLiteral("🚫 tryNextPort called but not detecting - aborting"));
        return;
    }
    consoleLine(QStringLiteral("🔍 Trying port %1/%2").arg(currentPortIndex + 1).arg(availablePorts.size()));
    if (currentPortIndex < availablePorts.size()) {
        if (isConnected()) {
            const bool autoReconnect = autoReconnectEnabled_;
            disconnect(false);
            isDetecting_ = true;
            autoReconnectEnabled_ = autoReconnect;
        }
        const QString port = availablePorts.at(currentPortIndex);
        currentPort = port;
        consoleLine(QStringLiteral("🔌 Attempting to connect to: %1").arg(port));
        std::optional<PortFailure> failure = connectToPort(port);
        if (!failure)
            failure = configureSerialPort();
        if (!failure) {
            startReading();
            consoleLine(QStringLiteral("⏱️ Starting 3-second initialization delay..."));
            loop.postAfter(initDelay, lifetime.guard([this] {
                consoleLine(QStringLiteral("📤 Starting test command sequence (every 2s for 15s)"));
                sendTestCommand();
                startTestCommandSequence();
            }));
            detectionTimer = loop.oneShot(detectionWindow, lifetime.guard([this, port] {
                consoleLine(QStringLiteral("⏱️ Detection timeout reached for port: %1").arg(port));
                detectionTimerExpired();
            }));
            return;
        }
        reportPortFailure(QStringLiteral("❌ Failed to connect to %1: %2").arg(port, caseName(failure->error)), port, *failure);
        ++currentPortIndex;
        loop.postAfter(nextPortDelay, lifetime.guard([this] { tryNextPort(); }));
        return;
    }
    consoleLine(QStringLiteral("❌ All ports exhausted without finding OMBRIX device"));
    isDetecting_ = false;
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidFailWithError(*this, SerialError::noDeviceFound); });
    if (autoReconnectEnabled_) {
        consoleLine(QStringLiteral("🔄 All ports tried, retrying reconnection in 5 seconds..."));
        scheduleReconnection(retryDelay);
    }
}

void SerialCommunicator::sendTestCommand()
{
    if (!isConnected()) {
        consoleLine(QStringLiteral("❌ Cannot send test command - not connected"));
        return;
    }
    consoleLine(QStringLiteral("📤 [%1] Sending test command to %2: %3")
                    .arg(QString::number(loop.now(), 'f', 3), currentPort, debugLiteral(identificationRequest)));
    writeData(identificationRequest);
}

void SerialCommunicator::startTestCommandSequence()
{
    testCommandTimer = loop.repeating(testInterval, lifetime.guard([this] {
        if (isDetecting_) {
            sendTestCommand();
        } else {
            testCommandTimer.cancel();
            consoleLine(QStringLiteral("🛑 Stopped test command sequence"));
        }
    }));
}

void SerialCommunicator::handleIdentification()
{
    consoleLine(QStringLiteral("✅ OMBRIX device detected!"));
    detectionTimer.cancel();
    testCommandTimer.cancel();
    consoleLine(QStringLiteral("🛑 Stopped test command sequence"));
    isDetecting_ = false;
    consoleLine(QStringLiteral("🔗 Notifying delegate of successful connection to %1").arg(currentPort));
    const QString port = currentPort;
    notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidConnectToPort(*this, port); });
    loop.postAfter(deviceInfoDelay, lifetime.guard([this] { requestDeviceInfo(); }));
    disconnectionCheckTimer = loop.repeating(deviceCheckInterval, lifetime.guard([this] { checkDisconnection(); }));
    ::tcflush(fileDescriptor.load(), TCIOFLUSH);
    consoleLine(QStringLiteral("🔄 Flushed serial port buffers after detection"));
    dataBuffer.clear();
}

void SerialCommunicator::detectionTimerExpired()
{
    detectionTimer.cancel();
    testCommandTimer.cancel();
    consoleLine(QStringLiteral("🛑 Stopped test command sequence"));
    // A silent device on one port must not hide the reader on a later one: with auto-reconnection
    // on, the remaining ports are still tried before the reconnection path takes over.
    const bool portsRemain = currentPortIndex + 1 < availablePorts.size();
    if (autoReconnectEnabled_ && !portsRemain) {
        consoleLine(QStringLiteral("⏱️ Detection timeout during reconnection, retrying in 5 seconds..."));
        disconnect(false);
        autoReconnectEnabled_ = true;
        scheduleReconnection(retryDelay);
        return;
    }
    const bool autoReconnect = autoReconnectEnabled_;
    disconnect(false);
    autoReconnectEnabled_ = autoReconnect;
    isDetecting_ = true;
    ++currentPortIndex;
    loop.postAfter(nextPortDelay, lifetime.guard([this] { tryNextPort(); }));
}

// ---- Device information ---------------------------------------------------------------------

void SerialCommunicator::requestDeviceInfo()
{
    if (!isConnected()) {
        consoleLine(QStringLiteral("❌ Cannot request device info - not connected"));
        return;
    }
    consoleLine(QStringLiteral("📱 Requesting device version and serial number..."));
    isRequestingDeviceInfo = true;
    deviceVersion_.clear();
    deviceSerialNumber_.clear();
    writeData(QStringLiteral("$VERSION?\r"));
    loop.postAfter(serialRequestDelay, lifetime.guard([this] { writeData(QStringLiteral("$SERIAL?\r")); }));
    loop.postAfter(deviceInfoTimeoutDelay, lifetime.guard([this] { deviceInfoTimeout(); }));
}

void SerialCommunicator::handleVersionAnswer()
{
    deviceVersion_ = extractResponseValue(dataBuffer, QStringLiteral("VERSION"));
    const QString note = deviceVersion_.isEmpty() ? QStringLiteral("(vide, sera 1.00 par défaut)") : QString();
    consoleLine(QStringLiteral("📱 Device version received: '%1' %2").arg(deviceVersion_, note));
    dataBuffer.clear();
    if (!deviceSerialNumber_.isEmpty())
        notifyDeviceInfo();
}

void SerialCommunicator::handleSerialAnswer()
{
    deviceSerialNumber_ = extractResponseValue(dataBuffer, QStringLiteral("SERIAL"));
    consoleLine(QStringLiteral("📱 Device serial received: %1").arg(deviceSerialNumber_));
    dataBuffer.clear();
    if (!deviceVersion_.isEmpty())
        notifyDeviceInfo();
}

void SerialCommunicator::deviceInfoTimeout()
{
    if (!isRequestingDeviceInfo)
        return;
    const bool versionMissing = deviceVersion_.isEmpty();
    const bool serialMissing = deviceSerialNumber_.isEmpty();
    if (versionMissing) {
        consoleLine(QStringLiteral("⏱️ Timeout version - utilisation de la version par défaut 1.00"));
        deviceVersion_ = defaultVersion;
    }
    if (serialMissing) {
        consoleLine(QStringLiteral("⏱️ Timeout numéro de série - utilisation du numéro par défaut 7000000"));
        deviceSerialNumber_ = defaultSerialNumber;
    }
    notifyDeviceInfo(versionMissing, serialMissing);
}

void SerialCommunicator::notifyDeviceInfo()
{
    notifyDeviceInfo(false, false);
}

void SerialCommunicator::notifyDeviceInfo(bool versionDefaulted, bool serialDefaulted)
{
    const bool versionDefault = versionDefaulted || deviceVersion_.isEmpty();
    const bool serialDefault = serialDefaulted || deviceSerialNumber_.isEmpty();
    const QString version = deviceVersion_.isEmpty() ? defaultVersion : deviceVersion_;
    const QString serial = deviceSerialNumber_.isEmpty() ? defaultSerialNumber : deviceSerialNumber_;
    const QString mark = QStringLiteral(" (défaut)");
    consoleLine(QStringLiteral("📱 Notifying delegate with device info - Version: %1%2, Serial: %3%4")
                    .arg(version, versionDefault ? mark : QString(), serial, serialDefault ? mark : QString()));
    post([this, version, serial](SerialCommunicatorDelegate& d) {
        d.serialCommunicatorDidReceiveDeviceInfo(*this, version, serial);
    });
    isRequestingDeviceInfo = false;
}

// ---- Disconnection and reconnection ---------------------------------------------------------

void SerialCommunicator::enableAutoReconnection()
{
    autoReconnectEnabled_ = true;
    consoleLine(QStringLiteral("✅ Auto-reconnection enabled"));
}

void SerialCommunicator::stopAutoReconnection()
{
    autoReconnectEnabled_ = false;
    reconnectionTimer.cancel();
    consoleLine(QStringLiteral("🛑 Auto-reconnection disabled"));
}

void SerialCommunicator::checkDisconnection()
{
    const int fd = fileDescriptor.load();
    if (fd == -1 || isDetecting_)
        return;
    if (!fileExists(currentPort)) {
        consoleLine(QStringLiteral("🔌 Port %1 no longer exists - device disconnected").arg(currentPort));
        handleDisconnection();
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        consoleLine(QStringLiteral("🔌 Cannot get file descriptor status - device may be disconnected"));
        handleDisconnection();
        return;
    }
    consoleLine(QStringLiteral("✅ Device still connected on %1").arg(currentPort));
}

void SerialCommunicator::handleDisconnection()
{
    const bool autoReconnect = autoReconnectEnabled_;
    const QString port = currentPort;
    consoleLine(QStringLiteral("🔌 Device disconnected from %1").arg(port));
    consoleLine(QStringLiteral("🔄 Auto-reconnect enabled: %1").arg(boolText(autoReconnect)));
    lastConnectedPort_ = port;
    disconnect(false);
    autoReconnectEnabled_ = autoReconnect;
    if (autoReconnectEnabled_) {
        consoleLine(QStringLiteral("🔄 Auto-reconnection enabled, attempting to reconnect in 3 seconds..."));
        scheduleReconnection(reconnectDelay);
    }
}

void SerialCommunicator::attemptReconnection(bool probeLastPort)
{
    if (!autoReconnectEnabled_) {
        consoleLine(QStringLiteral("🛑 Auto-reconnection disabled, aborting"));
        return;
    }
    consoleLine(QStringLiteral("🔄 Attempting automatic reconnection..."));
    consoleLine(QStringLiteral("🔄 Last connected port: %1").arg(lastConnectedPort_));
    if (probeLastPort && fileExists(lastConnectedPort_)) {
        const QString port = lastConnectedPort_;
        consoleLine(QStringLiteral("🔄 Trying to reconnect to previous port: %1").arg(port));
        std::optional<PortFailure> failure = connectToPort(port);
        if (!failure)
            failure = configureSerialPort();
        if (!failure) {
            isDetecting_ = true;
            notify([&](SerialCommunicatorDelegate& d) { d.serialCommunicatorDidStartDetection(*this, true); });
            startReading();
            loop.postAfter(initDelay, lifetime.guard([this] {
                sendTestCommand();
                startTestCommandSequence();
            }));
            detectionTimer = loop.oneShot(detectionWindow, lifetime.guard([this] { reconnectionDetectionTimerExpired(); }));
            return;
        }
        reportPortFailure(QStringLiteral("❌ Failed to reconnect to previous port: %1").arg(caseName(failure->error)), port,
                          *failure);
    }
    consoleLine(QStringLiteral("🔄 Starting full auto-detection for reconnection..."));
    startAutoDetection(true);
}

void SerialCommunicator::reconnectionDetectionTimerExpired()
{
    detectionTimer.cancel();
    testCommandTimer.cancel();
    consoleLine(QStringLiteral("🛑 Stopped test command sequence"));
    consoleLine(QStringLiteral("⏱️ Reconnection detection timer expired"));
    consoleLine(QStringLiteral("🔗 Is connected: %1").arg(boolText(isConnected())));
    consoleLine(QStringLiteral("🔄 Auto-reconnect enabled: %1").arg(boolText(autoReconnectEnabled_)));
    consoleLine(QStringLiteral("⏱️ Reconnection detection timed out, retrying in 5 seconds..."));
    readTimer.cancel();
    timeoutCheckTimer.cancel();
    disconnectionCheckTimer.cancel();
    reconnectionTimer.cancel();
    closeDescriptor();
    if (!currentPort.isEmpty())
        lastConnectedPort_ = currentPort;
    currentPort.clear();
    dataBuffer.clear();
    decoder.reset();
    lastDataTime = 0;
    isDetecting_ = false;
    // The silent port was just probed; the next attempt walks every candidate so a reader that
    // came back elsewhere is found.
    scheduleReconnection(retryDelay, false);
}

} // namespace ombrix
