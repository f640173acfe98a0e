// ombrix-reader-sim: a simulated OMBRIX reader on a pseudo-terminal, for tests and for trying the
// monitor without hardware. Lines typed on standard input are sent as scans; lines starting with
// "/" are commands (/unplug, /plug, /picture, /quit, /help). It also takes firmware updates (FirmwareReceiver).

#include "FirmwareReceiver.h"
#include "Options.h"
#include "PictureSender.h"
#include "Say.h"

#include "serial/ReaderWire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace wire = ombrix::wire;

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd_ != -1)
            ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ != -1; }

private:
    int fd_ = -1;
};


std::string timeStamp()
{
    timeval tv {};
    ::gettimeofday(&tv, nullptr);
    tm local {};
    ::localtime_r(&tv.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(tv.tv_usec / 1000));
    return text;
}

// Received bytes as a readable literal: control characters escaped.
std::string literal(const std::string& bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}


// The simulated device: one pseudo-terminal at a time, linked under the reader's name.
class ReaderSim {
public:
    explicit ReaderSim(readersim::Options options)
        : options_(std::move(options)), link_(options_.dir + "/" + options_.name), firmware_(options_.firmware)
    {
    }
    ~ReaderSim() { unplug(false); }
    ReaderSim(const ReaderSim&) = delete;
    ReaderSim& operator=(const ReaderSim&) = delete;

    bool plug()
    {
        if (master_.valid())
            return true;
        Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
            say(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
            return false;
        }
        const char* slaveName = ::ptsname(master.get());
        if (!slaveName) {
            say(std::string("cannot name the pseudo-terminal: ") + std::strerror(errno));
            return false;
        }
        const std::string slavePath = slaveName;
        // Holding the slave open keeps the master from hanging up between two monitor connections.
        Fd slave(::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!slave.valid()) {
            say("cannot open " + slavePath + ": " + std::strerror(errno));
            return false;
        }
        termios raw {};
        if (::tcgetattr(slave.get(), &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(slave.get(), TCSANOW, &raw);
        }
        struct stat info {};
        if (::lstat(link_.c_str(), &info) == 0) {
            if (!S_ISLNK(info.st_mode)) {
                say(link_ + " exists and is not a link; not replacing it");
                return false;
            }
            ::unlink(link_.c_str());
        }
        if (::symlink(slavePath.c_str(), link_.c_str()) != 0) {
            say("cannot create the link " + link_ + ": " + std::strerror(errno));
            return false;
        }
        master_ = std::move(master);
        slave_ = std::move(slave);
        received_.clear();
        return true;
    }

    void unplug(bool report = true)
    {
        if (!master_.valid())
            return;
        settle();
        ::unlink(link_.c_str());
        master_.reset();
        slave_.reset();
        pending_.clear();
        if (report)
            say("unplugged " + link_);
    }

    // A USB reader's last bytes are in the computer before it goes; a closed pseudo-terminal
    // throws away what the other side has not read yet. So an unplug first lets a monitor that
    // is reading the port take what was sent (for at most five seconds: a loaded machine may
    // leave the monitor's read waiting that long). The kernel moves written bytes to the reading
    // side's queue a little later, from a worker of its own, so an empty queue counts only once
    // it has stayed empty for a while.
    void settle()
    {
        int emptyChecks = 0;
        for (int i = 0; i < 500 && emptyChecks < 20; ++i) {
            int waiting = 0;
            if (::ioctl(slave_.get(), FIONREAD, &waiting) != 0)
                return;
            emptyChecks = waiting == 0 ? emptyChecks + 1 : 0;
            ::usleep(10'000);
        }
    }

    const std::string& link() const { return link_; }
    int master() const { return master_.get(); }

    void sendScan(const std::string& text)
    {
        if (!master_.valid()) {
            say("unplugged, scan dropped: " + literal(text));
            return;
        }
        send(text + options_.ending);
        say("sent scan " + literal(text + options_.ending));
    }

    // Reads what the monitor wrote and answers complete requests.
    void readMaster()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
            if (n > 0) {
                received_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break; // EAGAIN, or EIO while no one has the slave open: nothing to read now
        }
        std::size_t end;
        for (;;) {
            if (firmware_.receiving()) {
                if (firmware_.consume(received_))
                    finishUpdate();
                return;
            }
            if ((end = received_.find_first_of("\r\n")) == std::string::npos)
                break;
            std::size_t next = end + 1;
            if (received_[end] == '\r' && next < received_.size() && received_[next] == '\n')
                ++next;
            const std::string line = received_.substr(0, end);
            const std::string raw = received_.substr(0, next);
            received_.erase(0, next);
            handleLine(line, raw);
        }
    }

    // Sends the answers whose time has come; returns the poll timeout until the next one (ms).
    int flushDue()
    {
        if (firmware_.takeRestart()) {
            if (!firmware_.options().nextVersion.empty())
                options_.version = firmware_.options().nextVersion;
            if (plug())
                say("plugged " + link_ + " after the update, version " + options_.version);
        }
        const auto now = Clock::now();
        while (!pending_.empty() && pending_.front().first <= now) {
            send(pending_.front().second);
            say("answered " + literal(pending_.front().second));
            pending_.pop_front();
        }
        std::optional<Clock::time_point> next = firmware_.restartAt();
        if (!pending_.empty() && (!next || pending_.front().first < *next))
            next = pending_.front().first;
        if (!next)
            return -1;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count();
        return static_cast<int>(std::max<long long>(1, wait + 1));
    }

private:
    void handleLine(const std::string& line, const std::string& raw)
    {
        if (line.empty() && raw.size() <= 2)
            return;
        say("[" + timeStamp() + "] received " + literal(raw));
        if (options_.echo)
            answer(raw);
        if (options_.silent)
            return;
        if (line.find(wire::updateStart) != std::string::npos) {
            say("update mode: receiving firmware");
            firmware_.begin();
            return;
        }
        if (line.find(wire::identificationRequest) != std::string::npos)
            answer(wire::identificationAnswer);
        else if (line.find(wire::versionRequest) != std::string::npos && options_.answerVersion)
            answer(wire::versionAnswer + options_.version + wire::commandEnd);
        else if (line.find(wire::serialRequest) != std::string::npos && options_.answerSerial)
            answer(wire::serialAnswer + options_.serial + wire::commandEnd);
    }

    void answer(const std::string& text)
    {
        pending_.emplace_back(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.delay)),
                              text);
    }

    void send(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size() && master_.valid()) {
            const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd out {master_.get(), POLLOUT, 0};
                ::poll(&out, 1, 100);
            } else {
                say(std::string("write failed: ") + std::strerror(errno));
                return;
            }
        }
    }

    // The end command was taken: store the firmware and restart, away for a while.
    void finishUpdate()
    {
        say(firmware_.finish());
        unplug();
        firmware_.restartLater();
    }

    readersim::Options options_;
    std::string link_;
    readersim::FirmwareReceiver firmware_;
    Fd master_;
    Fd slave_;
    std::string received_;
    std::deque<std::pair<Clock::time_point, std::string>> pending_;
};

} // namespace

// Whether standard input is a device that is no terminal (/dev/null, as a script's "&" gives):
// there is nothing to read, which is no reason to stop.
static bool inputIsNullDevice()
{
    struct stat info {};
    return ::fstat(STDIN_FILENO, &info) == 0 && S_ISCHR(info.st_mode) && !::isatty(STDIN_FILENO);
}

// Whether standard input is a terminal whose foreground is another process group.
static bool inBackgroundOfTerminal()
{
    if (!::isatty(STDIN_FILENO))
        return false;
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    return foreground != -1 && foreground != ::getpgrp();
}

int main(int argc, char** argv)
{
    readersim::Options options;
    if (!readersim::parseOptions(argc, argv, options))
        return 2;

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    ReaderSim sim(options);
    if (!sim.plug())
        return 1;
    say("ready " + sim.link());

    bool stdinOpen = !inputIsNullDevice();
    if (!stdinOpen)
        say("standard input is empty: running until stopped (Control+C or kill)");
    bool toldBackground = false;
    std::string input;
    PictureSender picture;
    while (!stopRequested) {
        int timeout = sim.flushDue(); // first: a restart after an update plugs the reader back in
        std::vector<pollfd> fds;
        // Started with "&" from a shell, reading the terminal would stop the whole program: the
        // terminal is read only while the program is in the foreground.
        const bool background = stdinOpen && inBackgroundOfTerminal();
        if (background && !toldBackground) {
            say("running in the background: the terminal is not read; bring it back with fg to type scans");
            toldBackground = true;
        }
        if (stdinOpen && !background)
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        else if (stdinOpen)
            timeout = timeout < 0 ? 500 : std::min(timeout, 500);
        if (sim.master() != -1)
            fds.push_back({sim.master(), POLLIN, 0});
        if (const int pictureWait = picture.pump(sim.master()); pictureWait >= 0)
            timeout = timeout < 0 ? pictureWait : std::min(timeout, pictureWait);
        if (fds.empty() && timeout < 0)
            timeout = 1000;
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            say(std::string("poll failed: ") + std::strerror(errno));
            return 1;
        }
        for (const pollfd& p : fds) {
            if (p.fd == STDIN_FILENO && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (n > 0) {
                    input.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    stdinOpen = false;
                    if (!options.stay) {
                        say("standard input closed, exiting");
                        return 0;
                    }
                }
            } else if (p.fd == sim.master() && (p.revents & POLLIN)) {
                sim.readMaster();
            }
        }
        std::size_t end;
        while ((end = input.find('\n')) != std::string::npos) {
            std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line == "/quit") {
                say("quitting");
                return 0;
            } else if (line == "/unplug") {
                sim.unplug();
            } else if (line == "/plug") {
                if (sim.plug())
                    say("plugged " + sim.link());
            } else if (line == "/help") {
                readersim::usage();
            } else if (PictureSender::isCommand(line)) {
                say(picture.start(line));
            } else if (!line.empty() && line[0] == '/') {
                say("unknown command " + line + " (try /help)");
            } else {
                sim.sendScan(line);
            }
        }
    }
    say("terminated");
    return 0;
}
