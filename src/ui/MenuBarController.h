#pragma once

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QString>

#include "core/MainLoop.h"

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace ombrix {

class MenuBarControllerDelegate;
class ReaderSession;
class Updater;

// The tray item: shows whether the monitor is off, searching, disconnected or connected, and
// offers the menu whose commands it forwards to its delegate. It makes no decisions itself.
class MenuBarController final : public QObject {
    Q_OBJECT

public:
    enum class DisplayState { Off, Connected, Searching, Disconnected };
    // Where the current icon came from: the state's image, the fallback image or the drawn dot.
    enum class IconSource { None, StateImage, FallbackImage, Dot };

    // delegate outlives the controller; updater may be null (no self-updater on this platform).
    MenuBarController(MenuBarControllerDelegate* delegate, Updater* updater, QObject* parent = nullptr);
    ~MenuBarController() override;

    // Creates the tray item and its menu, then shows the item.
    void setupMenuBar();

    // Whether the desktop has a system tray for the item now.
    bool isTrayAvailable() const;
    // Replaces the question put to the desktop (tests).
    void setTrayProbe(std::function<bool()> probe) { trayProbe_ = std::move(probe); }
    // Watches the tray from now on: every change (tray gone, tray back) is reported to `changed`.
    // The shown item joins a tray that appears by itself.
    void watchTray(MainLoop& loop, std::function<void(bool available)> changed);
    // The desktop as the session's variables name it: what the no-tray hint is chosen by.
    struct DesktopSession {
        QString currentDesktop;  // XDG_CURRENT_DESKTOP
        QString sessionDesktop;  // XDG_SESSION_DESKTOP
        bool swaySocket = false; // SWAYSOCK is set
        bool wayland = false;    // WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland"
        bool x11 = false;        // DISPLAY is set
        static DesktopSession fromEnvironment();
    };
    // How to get a tray on that desktop (a French sentence); never an X11 tray on Wayland.
    static QString trayHelpText(const DesktopSession& session);
    // Shows the session's link from now on, starting with its present state. The session
    // outlives the controller.
    void observe(const ReaderSession& session);
    void setConnectionState(bool connected, const QString& port);
    void setEnabledState(bool enabled);
    void setDetectionState(bool detecting);
    // Refreshes the icon, the tooltip and the on/off title.
    void updateMenuBar();

    bool detectingState() const { return isDetecting_; }
    bool isConnected() const { return isConnected_; }
    bool isEnabled() const { return isEnabled_; }
    const QString& connectedPort() const { return connectedPort_; }

    // Menu commands; the tray menu and the item call them, so can tests.
    void toggleEnabledAction();
    void settingsAction();
    void checkForUpdatesAction();
    void quitAction();
    void statusItemLeftClicked();

    // What the item shows, readable without a real tray.
    DisplayState displayState() const;
    static QString iconResourceName(DisplayState state);
    static QColor fallbackDotColor(DisplayState state);
    QString toolTipText(DisplayState state) const;
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    QMenu* menu() const { return menu_.get(); }
    QAction* enabledMenuItem() const { return enabledMenuItem_; }
    QAction* settingsMenuItem() const { return settingsMenuItem_; }
    QAction* checkUpdatesMenuItem() const { return checkUpdatesMenuItem_; }
    QAction* quitMenuItem() const { return quitMenuItem_; }
    IconSource iconSource() const { return iconSource_; }
    QIcon statusIcon() const;
    QString statusToolTip() const;

    // Folder the status images are read from (a Qt resource folder by default).
    void setIconDirectory(const QString& directory) { iconDirectory_ = directory; }
    static QString defaultIconDirectory();

private:
    void createMenuItems();
    void updateStatusIcon();
    QPixmap loadIconImage(const QString& baseName) const;
    static QPixmap drawDot(const QColor& color);

    MenuBarControllerDelegate* delegate_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<QMenu> menu_;
    QAction* enabledMenuItem_ = nullptr;
    QAction* settingsMenuItem_ = nullptr;
    QAction* checkUpdatesMenuItem_ = nullptr;
    QAction* quitMenuItem_ = nullptr;
    Updater* updater_;
    bool isConnected_ = false;
    bool isEnabled_ = true;
    bool isDetecting_ = false;
    QString connectedPort_;

    QString iconDirectory_;
    IconSource iconSource_ = IconSource::None;

    std::function<bool()> trayProbe_;
    std::function<void(bool)> trayChanged_;
    bool trayWasAvailable_ = false;
    Timer trayWatch_;
};

} // namespace ombrix
