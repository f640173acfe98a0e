#pragma once

#include "testkit/XSession.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

// A real Wayland desktop for tests: sway on its headless backend with software rendering, in a
// private runtime folder, and foot terminals that write whatever they receive to a file. No X
// server is involved. sway refuses to run as root, so under root it runs as the unprivileged
// user "nobody" (through setpriv) and owns the runtime folder; our clients, as root, still reach
// its socket there.
namespace ombrix::testsupport {

class SwaySession {
public:
    static constexpr uid_t kUnprivilegedId = 65534;

    SwaySession() = default;
    ~SwaySession() { stop(); }
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    // xkbLayout: the keyboard layout sway gives keyboards ("us", "fr"...).
    bool start(const QString& xkbLayout, QString* error = nullptr)
    {
        if (!root_.isValid())
            return fail(error, QStringLiteral("no temporary folder"));
        runtime_ = root_.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime_);
        QFile config(runtime_ + QStringLiteral("/sway.config"));
        if (!config.open(QIODevice::WriteOnly))
            return fail(error, QStringLiteral("cannot write sway's configuration"));
        config.write("output HEADLESS-1 resolution 1280x800\n"
                     "default_border none\n"
                     "input type:keyboard xkb_layout " + xkbLayout.toUtf8() + "\n");
        config.close();
        const bool asRoot = ::geteuid() == 0;
        // The compositor's user must own its runtime folder; the test's root folder stays open to
        // it for the way in.
        ::chmod(QFile::encodeName(root_.path()).constData(), 0711);
        ::chmod(QFile::encodeName(runtime_).constData(), 0700);
        if (asRoot) {
            for (const QString& path : {runtime_, config.fileName()})
                if (::chown(QFile::encodeName(path).constData(), kUnprivilegedId, kUnprivilegedId) != 0)
                    return fail(error, QStringLiteral("cannot give the runtime folder to the unprivileged user"));
        }

        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        env.insert(QStringLiteral("HOME"), runtime_);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
        env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        process_.setProcessEnvironment(env);
        process_.setStandardOutputFile(root_.filePath(QStringLiteral("sway.log")));
        process_.setStandardErrorFile(root_.filePath(QStringLiteral("sway.log")));
        const QStringList swayArguments{QStringLiteral("-c"), config.fileName()};
        if (asRoot)
            process_.start(QStringLiteral("setpriv"),
                           QStringList{QStringLiteral("--reuid=%1").arg(kUnprivilegedId),
                                       QStringLiteral("--regid=%1").arg(kUnprivilegedId), QStringLiteral("--clear-groups"),
                                       QStringLiteral("--"), QStringLiteral("sway")}
                               + swayArguments);
        else
            process_.start(QStringLiteral("sway"), swayArguments);
        if (!process_.waitForStarted(30000))
            return fail(error, QStringLiteral("sway did not start"));
        const bool ready = waitUntil([&] {
            if (process_.state() == QProcess::NotRunning)
                return true;
            const QDir dir(runtime_);
            const QStringList sockets = dir.entryList({QStringLiteral("wayland-*")}, QDir::System);
            const QStringList ipc = dir.entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
            for (const QString& name : sockets)
                if (!name.endsWith(QLatin1String(".lock")))
                    display_ = name;
            if (!ipc.isEmpty())
                ipcSocket_ = dir.filePath(ipc.first());
            return !display_.isEmpty() && !ipcSocket_.isEmpty() && command(QStringLiteral("nop"));
        });
        if (!ready || process_.state() == QProcess::NotRunning)
            return fail(error, QStringLiteral("sway did not open its socket: ") + log());
        return true;
    }

    void stop()
    {
        endProcess(process_);
    }

    QString display() const { return display_; }
    QString runtimeDir() const { return runtime_; }
    QString log() const
    {
        QFile file(root_.filePath(QStringLiteral("sway.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().right(2000)) : QString();
    }

    // The environment of a client of this compositor: no X display at all.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), display_);
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("SWAYSOCK"), ipcSocket_);
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        return env;
    }

    // A program of this session that lives in a home of its own: `home` (that home's environment)
    // with the session's variables, the home's HOME and config and state folders kept, no X display
    // and no forced Qt platform.
    QProcessEnvironment environmentIn(const QProcessEnvironment& home) const
    {
        QProcessEnvironment env = home;
        const QProcessEnvironment session = environment();
        for (const QString& key : session.keys())
            if (key != QLatin1String("HOME") && !key.startsWith(QLatin1String("XDG_CONFIG"))
                && !key.startsWith(QLatin1String("XDG_STATE")))
                env.insert(key, session.value(key));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        return env;
    }

    // Runs a sway command (for example "[app_id=x] focus"); true when sway carried it out.
    bool command(const QString& text) const
    {
        bool ok = false;
        const QByteArray reply = runProgram(QStringLiteral("swaymsg"), {QStringLiteral("-s"), ipcSocket_, text},
                                            QProcessEnvironment::systemEnvironment(), &ok);
        return ok && !reply.contains("\"success\": false");
    }

    // sway's input devices, as `swaymsg -t get_inputs` lists them.
    QJsonArray inputs() const
    {
        const QByteArray reply = runProgram(QStringLiteral("swaymsg"),
                                            {QStringLiteral("-s"), ipcSocket_, QStringLiteral("-r"), QStringLiteral("-t"),
                                             QStringLiteral("get_inputs")},
                                            QProcessEnvironment::systemEnvironment());
        return QJsonDocument::fromJson(reply).array();
    }

    // The active layout name of every keyboard sway knows ("English (US)", "French"...).
    QStringList keyboardLayouts() const
    {
        QStringList names;
        for (const QJsonValue& input : inputs())
            if (input[QStringLiteral("type")].toString() == QLatin1String("keyboard"))
                names.append(input[QStringLiteral("xkb_active_layout_name")].toString());
        return names;
    }

    // The app_id of the window that has the keyboard focus, or empty.
    QString focusedAppId() const
    {
        const QByteArray reply = runProgram(QStringLiteral("swaymsg"),
                                            {QStringLiteral("-s"), ipcSocket_, QStringLiteral("-r"), QStringLiteral("-t"),
                                             QStringLiteral("get_tree")},
                                            QProcessEnvironment::systemEnvironment());
        return focusedIn(QJsonDocument::fromJson(reply).object());
    }

private:
    static QString focusedIn(const QJsonObject& node)
    {
        if (node[QStringLiteral("focused")].toBool())
            return node[QStringLiteral("app_id")].toString();
        for (const char* key : {"nodes", "floating_nodes"})
            for (const QJsonValue& child : node[QLatin1String(key)].toArray()) {
                const QString found = focusedIn(child.toObject());
                if (!found.isEmpty())
                    return found;
            }
        return QString();
    }
    static bool fail(QString* error, const QString& text)
    {
        if (error)
            *error = text;
        return false;
    }

    QTemporaryDir root_;
    QString runtime_;
    QString display_;
    QString ipcSocket_;
    QProcess process_;
};

// A foot terminal on a SwaySession whose shell puts the terminal in raw mode and copies every
// byte it receives into a file; start() returns once it has the keyboard focus.
class FootCapture {
public:
    FootCapture(const SwaySession& sway, const QString& directory, const QString& appId = QStringLiteral("capture"))
        : sway_(sway), appId_(appId), received_(QDir(directory).filePath(appId + QStringLiteral(".received"))),
          config_(QDir(directory).filePath(appId + QStringLiteral(".ini")))
    {
    }
    ~FootCapture()
    {
        killProcess(process_);
    }
    FootCapture(const FootCapture&) = delete;
    FootCapture& operator=(const FootCapture&) = delete;

    // extraConfig: more lines for foot.ini (for example a [key-bindings] section).
    bool start(const QByteArray& extraConfig = {}, QString* error = nullptr)
    {
        QFile config(config_);
        if (!config.open(QIODevice::WriteOnly))
            return fail(error, QStringLiteral("cannot write foot's configuration"));
        config.write("[main]\nfont=DejaVu Sans Mono:size=8\n" + extraConfig);
        config.close();
        const QString ready = received_ + QStringLiteral(".ready");
        process_.setProcessEnvironment(sway_.environment());
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start(QStringLiteral("foot"),
                       {QStringLiteral("--log-level=warning"), QStringLiteral("-c"), config_, QStringLiteral("--app-id"),
                        appId_, QStringLiteral("sh"),
                        QStringLiteral("-c"), QStringLiteral("stty raw -echo && : > \"$1\" && exec cat > \"$2\""),
                        QStringLiteral("sh"), ready, received_});
        if (!process_.waitForStarted(30000))
            return fail(error, QStringLiteral("foot did not start"));
        if (!waitUntil([&] { return QFile::exists(ready) || process_.state() == QProcess::NotRunning; })
            || process_.state() == QProcess::NotRunning)
            return fail(error, QStringLiteral("foot's shell did not start"));
        if (!focus())
            return fail(error, QStringLiteral("foot did not get the keyboard focus"));
        return true;
    }

    bool focus()
    {
        return waitUntil([&] {
            sway_.command(QStringLiteral("[app_id=\"%1\"] focus").arg(appId_));
            return sway_.focusedAppId() == appId_;
        });
    }

    QByteArray received() const
    {
        QFile file(received_);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Waits until at least `size` bytes arrived, then a little longer for any extra; returns them.
    QByteArray waitForBytes(qsizetype size, int timeoutMs = 30000) const
    {
        waitUntil([&] { return received().size() >= size; }, timeoutMs);
        waitUntil([] { return false; }, 300);
        return received();
    }

private:
    static bool fail(QString* error, const QString& text)
    {
        if (error)
            *error = text;
        return false;
    }

    const SwaySession& sway_;
    QString appId_;
    QString received_;
    QString config_;
    QProcess process_;
};

} // namespace ombrix::testsupport
