#pragma once

#include "testkit/XSession.h"

#include <QFile>
#include <QImage>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <optional>

namespace ombrix::e2e {

// What xwininfo tells of one X window.
struct WindowInfo {
    quint64 parent = 0;
    bool topLevel = false; // a child of the root window
    QRect geometry; // absolute position on the screen, size
    bool viewable = false;
};

// A private X display on which icewm, once started, manages the windows; icewm's taskbar holds a
// system tray. The X tools (xdotool, xwininfo, xprop, import) run against that display.
class TrayDesktop {
public:
    TrayDesktop() = default;
    ~TrayDesktop() { stop(); }
    TrayDesktop(const TrayDesktop&) = delete;
    TrayDesktop& operator=(const TrayDesktop&) = delete;

    // extraArguments go to Xvfb (for example {"-screen", "0", "1280x1024x24"} for a taller screen).
    bool startDisplay(QString* error, const QStringList& extraArguments = {}) { return xvfb_.start(extraArguments, error); }

    // Starts icewm on the display; returns once its system tray window exists.
    bool startWindowManager(QString* error)
    {
        if (!config_.isValid())
            return fail(error, QStringLiteral("no temporary folder for the window manager"));
        QFile preferences(config_.filePath(QStringLiteral("preferences")));
        if (!preferences.open(QIODevice::WriteOnly))
            return fail(error, QStringLiteral("cannot write the window manager's preferences"));
        preferences.write("ShowTaskBar=1\nTaskBarEnableSystemTray=1\nTaskBarShowTray=1\nTaskBarShowClock=0\n"
                          "TaskBarShowAPMStatus=0\nTaskBarShowAPMAuto=0\nTaskBarShowMailboxStatus=0\n"
                          "TaskBarShowCPUStatus=0\nTaskBarShowMEMStatus=0\nTaskBarShowNetStatus=0\n");
        preferences.close();

        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("ICEWM_PRIVCFG"), config_.path());
        env.insert(QStringLiteral("HOME"), config_.path());
        windowManager_.setProcessEnvironment(env);
        windowManager_.setStandardOutputFile(QProcess::nullDevice());
        windowManager_.setStandardErrorFile(QProcess::nullDevice());
        windowManager_.start(QStringLiteral("icewm"), {});
        if (!windowManager_.waitForStarted(30000))
            return fail(error, QStringLiteral("icewm did not start"));
        const bool trayReady = testsupport::waitUntil([&] {
            return windowManager_.state() == QProcess::Running
                && run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                       .contains("window id")
                && run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")})
                       .contains("\"SystemTray\"");
        });
        if (!trayReady)
            return fail(error, QStringLiteral("icewm's system tray did not appear"));
        return true;
    }

    void stop()
    {
        testsupport::endProcess(windowManager_);
        xvfb_.stop();
    }

    QString display() const { return xvfb_.display(); }
    const testsupport::Xvfb& xvfb() const { return xvfb_; }
    QProcessEnvironment environment() const { return xvfb_.environment(); }

    // Runs an X tool to its end on this display; its output, empty when it failed.
    QByteArray run(const QString& program, const QStringList& arguments, bool* ok = nullptr) const
    {
        return testsupport::runProgram(program, arguments, environment(), ok);
    }

    // Window ids that `xdotool search` finds with these arguments.
    QList<quint64> search(const QStringList& arguments) const
    {
        QList<quint64> ids;
        const QByteArray output = run(QStringLiteral("xdotool"), QStringList{QStringLiteral("search")} + arguments);
        for (const QByteArray& line : output.split('\n'))
            if (!line.trimmed().isEmpty())
                ids.append(line.trimmed().toULongLong());
        return ids;
    }

    // What xwininfo says of a window; nothing once the window is gone.
    std::optional<WindowInfo> info(quint64 id) const
    {
        bool ok = false;
        const QString text = QString::fromUtf8(
            run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(id), QStringLiteral("-children"),
                                             QStringLiteral("-stats")},
                &ok));
        if (!ok)
            return std::nullopt;
        WindowInfo result;
        const auto capture = [&](const QString& pattern) {
            return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(text);
        };
        const auto parent = capture(QStringLiteral("Parent window id: (0x[0-9a-f]+) (.*)$"));
        result.parent = parent.captured(1).toULongLong(nullptr, 16);
        result.topLevel = parent.captured(2).startsWith(QStringLiteral("(the root window)"));
        const auto number = [&](const QString& label) {
            return capture(QStringLiteral("^\\s*") + label + QStringLiteral(":\\s+(-?\\d+)$")).captured(1).toInt();
        };
        result.geometry = QRect(number(QStringLiteral("Absolute upper-left X")),
                                number(QStringLiteral("Absolute upper-left Y")), number(QStringLiteral("Width")),
                                number(QStringLiteral("Height")));
        result.viewable = text.contains(QStringLiteral("Map State: IsViewable"));
        return result;
    }

    // The window's name as the window manager shows it (_NET_WM_NAME).
    QString title(quint64 id) const
    {
        QString name = QString::fromUtf8(
            run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), QString::number(id)}));
        if (name.endsWith(u'\n'))
            name.chop(1);
        return name;
    }

    bool hasProperty(quint64 id, const QString& property) const
    {
        const QByteArray output = run(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(id), property});
        return !output.isEmpty() && !output.contains("not found");
    }

    // The window's content as it is on the screen now.
    QImage capture(quint64 id) const
    {
        return QImage::fromData(run(QStringLiteral("import"), {QStringLiteral("-window"), QString::number(id),
                                                               QStringLiteral("png:-")}))
            .convertToFormat(QImage::Format_RGB32);
    }

    // Moves the real pointer to (x, y) inside the window and clicks the button there.
    bool click(quint64 id, int x, int y, int button) const
    {
        bool ok = false;
        run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(id),
                                        QString::number(x), QString::number(y), QStringLiteral("click"),
                                        QString::number(button)},
            &ok);
        return ok;
    }

    // The button named `name` in the frame icewm draws around a client window, or 0.
    quint64 frameButton(quint64 client, const QString& name) const
    {
        // client -> icewm's container -> icewm's frame, which holds the title bar and its buttons.
        const std::optional<WindowInfo> clientInfo = info(client);
        if (!clientInfo)
            return 0;
        const std::optional<WindowInfo> containerInfo = info(clientInfo->parent);
        if (!containerInfo)
            return 0;
        const QString tree = QString::fromUtf8(
            run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(containerInfo->parent),
                                             QStringLiteral("-tree")}));
        const auto match = QRegularExpression(QStringLiteral("^\\s*(0x[0-9a-f]+) \"") + QRegularExpression::escape(name)
                                                  + QStringLiteral("\":"),
                                              QRegularExpression::MultilineOption)
                               .match(tree);
        return match.hasMatch() ? match.captured(1).toULongLong(nullptr, 16) : 0;
    }

private:
    static bool fail(QString* error, const QString& text)
    {
        if (error)
            *error = text;
        return false;
    }

    QTemporaryDir config_;
    testsupport::Xvfb xvfb_;
    QProcess windowManager_;
};

} // namespace ombrix::e2e
