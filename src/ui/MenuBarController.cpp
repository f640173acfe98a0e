/*
 * Runs the system-tray icon and its menu. setupMenuBar creates the icon and menu; afterwards each
 * state setter recomputes one display state and redraws the icon and tooltip, while before setup
 * the icon is left untouched. Menu commands and left clicks are forwarded to the delegate, or to
 * the updater for update checks. Separately, watchTray polls whether a tray exists and reports
 * only changes, and trayHelpText tells a user without a tray how to get one on their desktop.
 */
#include "ui/MenuBarController.h"

#include "core/ReaderSession.h"
#include "core/Text.h"

#include "core/Console.h"
#include "ui/ApplicationIcon.h"
#include "ui/MenuBarControllerDelegate.h"
#include "ui/Updater.h"

#include <QAction>
#include <QtGlobal>

#include <QFont>
#include <QGuiApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <algorithm>
#include <initializer_list>

namespace ombrix {

namespace {

// A filled-circle character, drawn into the icon when no image loads.
const QString kDot = QStringLiteral("\u25CF");
constexpr int kIconSize = 16;
// How often the tray is looked for: a panel that starts later is joined within this time.
constexpr double kTrayWatchInterval = 2.0;

} // namespace

MenuBarController::MenuBarController(MenuBarControllerDelegate* delegate, Updater* updater, QObject* parent)
    : QObject(parent)
    , delegate_(delegate)
    , updater_(updater)
    , iconDirectory_(defaultIconDirectory())
{
    initUiResources();
}

MenuBarController::~MenuBarController() = default;

QString MenuBarController::defaultIconDirectory()
{
    // The leading colon selects Qt's resource system.
    return QStringLiteral(":/ombrix/icons");
}

void MenuBarController::setupMenuBar()
{
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    // The tray icon is its own button: it carries the icon, the tooltip and the click.
    const bool hasButton = statusItem_ != nullptr;
    if (hasButton) {
        statusItem_->setToolTip(QStringLiteral("OMBRIX Monitor"));
        // Only Trigger and DoubleClick are handled here; the context menu set below is opened by
        // Qt itself.
        connect(statusItem_.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    // Qt reports a second left press soon after the first as a double click:
                    // it is a left click all the same (a window minimised in between comes back).
                    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                        statusItemLeftClicked();
                });
    }

    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName(QStringLiteral("statusMenu"));
    // The items must exist before updateMenuBar, which sets the enable item's text from the
    // current state.
    createMenuItems();
    updateMenuBar();
    // The menu stays owned by menu_; the tray only shows it.
    statusItem_->setContextMenu(menu_.get());
    statusItem_->show();

    consoleLine(QStringLiteral("Status item created: %1").arg(boolText(statusItem_ != nullptr)));
    consoleLine(QStringLiteral("Status item button: %1").arg(boolText(hasButton)));
}

bool MenuBarController::isTrayAvailable() const
{
    // A set trayProbe_ replaces Qt's own check.
    return trayProbe_ ? trayProbe_() : QSystemTrayIcon::isSystemTrayAvailable();
}

void MenuBarController::watchTray(MainLoop& loop, std::function<void(bool)> changed)
{
    trayChanged_ = std::move(changed);
    // The baseline is taken now, so the callback fires only on a change: a tray present at start
    // and still present reports nothing.
    trayWasAvailable_ = isTrayAvailable();
    trayWatch_ = loop.repeating(kTrayWatchInterval, [this] {
        const bool available = isTrayAvailable();
        if (available == trayWasAvailable_)
            return;
        trayWasAvailable_ = available;
        // Qt itself docks the shown item into a tray that appears (X11 tray or D-Bus watcher).
        if (trayChanged_)
            trayChanged_(available);
    });
}

MenuBarController::DesktopSession MenuBarController::DesktopSession::fromEnvironment()
{
    DesktopSession session;
    session.currentDesktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    session.sessionDesktop = qEnvironmentVariable("XDG_SESSION_DESKTOP");
    session.swaySocket = !qEnvironmentVariableIsEmpty("SWAYSOCK");
    // Either variable marks Wayland, the session type compared case-insensitively; DISPLAY may be
    // set as well, so both flags can be true.
    session.wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                      || qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
    session.x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    return session;
}

QString MenuBarController::trayHelpText(const DesktopSession& session)
{
    // Both desktop names are lowercased and joined, and each test is a substring match, e.g.
    // "ubuntu:GNOME" becomes "ubuntu:gnome" and takes the GNOME branch.
    const QString names = (session.currentDesktop + u':' + session.sessionDesktop).toLower();
    const auto named = [&](std::initializer_list<const char*> any) {
        return std::any_of(any.begin(), any.end(), [&](const char* name) { return names.contains(QLatin1String(name)); });
    };
    QString how;
    // Branches are tried in order: named desktops and a sway socket come before the session type,
    // and Wayland before X11 when both flags are set; nothing recognised gives the generic advice.
    if (named({"gnome", "unity"}))
        how = QStringLiteral("activez l'extension AppIndicator de GNOME Shell (paquet "
                             "gnome-shell-extension-appindicator)");
    else if (named({"kde", "plasma"}))
        how = QStringLiteral("ajoutez le composant « Zone de notification » au tableau de bord de Plasma");
    else if (session.swaySocket || named({"sway"}))
        how = QStringLiteral("lancez une barre avec zone de notification : swaybar avec « tray_output », "
                             "ou waybar avec son module « tray »");
    else if (session.wayland && named({"hyprland", "river", "labwc", "wayfire", "niri", "wlroots"}))
        how = QStringLiteral("lancez une barre avec zone de notification, comme waybar avec son module « tray »");
    else if (session.wayland)
        how = QStringLiteral("ajoutez à votre bureau une barre avec zone de notification");
    else if (session.x11)
        how = QStringLiteral("lancez un programme de zone de notification, comme stalonetray ou trayer");
    else
        how = QStringLiteral("ajoutez une zone de notification à votre bureau");
    return QStringLiteral("🧭 Aucune zone de notification sur ce bureau. Pour avoir l'icône OMBRIX Monitor, %1 ; "
                          "elle y apparaîtra d'elle-même.")
        .arg(how);
}

void MenuBarController::createMenuItems()
{
    enabledMenuItem_ = menu_->addAction(QCoreApplication::translate("MenuBarController", "Désactiver"), this, &MenuBarController::toggleEnabledAction);
    enabledMenuItem_->setObjectName(QStringLiteral("enabledMenuItem"));
    menu_->addSeparator();

    settingsMenuItem_ = menu_->addAction(QCoreApplication::translate("MenuBarController", "Afficher"), this, &MenuBarController::settingsAction);
    settingsMenuItem_->setObjectName(QStringLiteral("settingsMenuItem"));
    menu_->addSeparator();

    checkUpdatesMenuItem_ = menu_->addAction(QCoreApplication::translate("MenuBarController", "Vérifier les mises à jour..."), this,
                                             &MenuBarController::checkForUpdatesAction);
    checkUpdatesMenuItem_->setObjectName(QStringLiteral("checkUpdatesMenuItem"));
    // Without a self-updater the command would do nothing: show it, but disabled.
    checkUpdatesMenuItem_->setEnabled(updater_ != nullptr);
    menu_->addSeparator();

    quitMenuItem_ = menu_->addAction(QCoreApplication::translate("MenuBarController", "Quitter"), this, &MenuBarController::quitAction);
    quitMenuItem_->setObjectName(QStringLiteral("quitMenuItem"));
}

void MenuBarController::observe(const ReaderSession& session)
{
    // Applied once now as well as on each linkChanged, so the icon matches the session from the
    // start.
    const auto link = [this, &session] {
        setConnectionState(session.isConnected(), session.connectedPort());
        setDetectionState(session.isDetecting());
    };
    connect(&session, &ReaderSession::linkChanged, this, link);
    link();
}

void MenuBarController::setConnectionState(bool connected, const QString& port)
{
    isConnected_ = connected;
    connectedPort_ = port;
    updateMenuBar();
}

void MenuBarController::setEnabledState(bool enabled)
{
    isEnabled_ = enabled;
    updateMenuBar();
}

void MenuBarController::setDetectionState(bool detecting)
{
    isDetecting_ = detecting;
    updateMenuBar();
}

void MenuBarController::updateMenuBar()
{
    // Every state setter ends here; the settings item is re-enabled each time.
    updateStatusIcon();
    if (enabledMenuItem_)
        enabledMenuItem_->setText(isEnabled_ ? QCoreApplication::translate("MenuBarController", "Désactiver") : QCoreApplication::translate("MenuBarController", "Activer"));
    if (settingsMenuItem_)
        settingsMenuItem_->setEnabled(true);
}

MenuBarController::DisplayState MenuBarController::displayState() const
{
    // Disabled beats everything, then connected beats detecting: enabled, connected and still
    // detecting shows Connected.
    if (!isEnabled_)
        return DisplayState::Off;
    if (isConnected_)
        return DisplayState::Connected;
    if (isDetecting_)
        return DisplayState::Searching;
    return DisplayState::Disconnected;
}

QString MenuBarController::iconResourceName(DisplayState state)
{
    switch (state) {
    case DisplayState::Off:
        return QStringLiteral("qrcode_gray.png");
    case DisplayState::Connected:
    // Searching shares the connected image; only the drawn dot gives each state its own colour.
    case DisplayState::Searching:
        return QStringLiteral("qrcode_green.png");
    case DisplayState::Disconnected:
        // Disconnected falls through to the return below, which also covers any value outside the
        // enum.
        break;
    }
    return QStringLiteral("qrcode_red.png");
}

QColor MenuBarController::fallbackDotColor(DisplayState state)
{
    switch (state) {
    case DisplayState::Off:
        return QColor(0x8E, 0x8E, 0x93);
    case DisplayState::Connected:
        return QColor(0x34, 0xC7, 0x59);
    case DisplayState::Searching:
        return QColor(0xFF, 0xCC, 0x00);
    case DisplayState::Disconnected:
        break;
    }
    return QColor(0xFF, 0x3B, 0x30);
}

QString MenuBarController::toolTipText(DisplayState state) const
{
    switch (state) {
    case DisplayState::Off:
        return QCoreApplication::translate("MenuBarController", "OMBRIX Monitor - Désactivé");
    case DisplayState::Connected:
        // Only the connected tooltip names the port, the one last passed to setConnectionState.
        return QCoreApplication::translate("MenuBarController", "OMBRIX Monitor - Connecté à %1").arg(connectedPort_);
    case DisplayState::Searching:
        return QCoreApplication::translate("MenuBarController", "OMBRIX Monitor - Détection en cours...");
    case DisplayState::Disconnected:
        break;
    }
    return QCoreApplication::translate("MenuBarController", "OMBRIX Monitor - Déconnecté");
}

QIcon MenuBarController::statusIcon() const
{
    // Both getters return empty values before setupMenuBar has created the item.
    return statusItem_ ? statusItem_->icon() : QIcon();
}

QString MenuBarController::statusToolTip() const
{
    return statusItem_ ? statusItem_->toolTip() : QString();
}

QPixmap MenuBarController::loadIconImage(const QString& baseName) const
{
    // A missing or unreadable file gives a null pixmap, which the caller takes as the cue to fall
    // back. Anything not 16×16 is scaled to fit keeping its aspect: 32×16 becomes 16×8.
    QPixmap image(iconDirectory_ + QLatin1Char('/') + baseName + QStringLiteral(".png"), "PNG");
    if (!image.isNull() && image.size() != QSize(kIconSize, kIconSize))
        image = image.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

QPixmap MenuBarController::drawDot(const QColor& color)
{
    // A transparent 16×16 pixmap with the circle character in the state colour, at the full icon
    // height.
    QPixmap dot(kIconSize, kIconSize);
    dot.fill(Qt::transparent);
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font = QGuiApplication::font();
    font.setPixelSize(kIconSize);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(dot.rect(), Qt::AlignCenter, kDot);
    return dot;
}

void MenuBarController::updateStatusIcon()
{
    if (!statusItem_)
        return;

    const DisplayState state = displayState();
    QString baseName = iconResourceName(state);
    // iconResourceName includes the extension and loadIconImage appends it, so it is chopped
    // first: qrcode_red.png becomes qrcode_red.
    baseName.chop(int(QStringLiteral(".png").size()));

    QPixmap image = loadIconImage(baseName);
    IconSource source = IconSource::StateImage;
    // Fallback order: the state image, then the generic application image, then the drawn dot;
    // iconSource_ records which one is shown.
    if (image.isNull()) {
        image = loadIconImage(QStringLiteral("OmbrixIcon"));
        source = IconSource::FallbackImage;
    }
    if (image.isNull()) {
        // A tray has no text title: the coloured dot is drawn into the icon instead.
        image = drawDot(fallbackDotColor(state));
        source = IconSource::Dot;
    }
    statusItem_->setIcon(QIcon(image));
    iconSource_ = source;
    statusItem_->setToolTip(toolTipText(state));
}

void MenuBarController::toggleEnabledAction()
{
    // Without a delegate the command does nothing.
    if (delegate_)
        delegate_->menuBarControllerDidRequestToggleEnabled();
}

void MenuBarController::settingsAction()
{
    if (delegate_)
        delegate_->menuBarControllerDidRequestSettings();
}

void MenuBarController::checkForUpdatesAction()
{
    // The menu item is already disabled without an updater; the check guards a direct call too.
    if (updater_)
        updater_->checkForUpdates();
}

void MenuBarController::quitAction()
{
    if (delegate_)
        delegate_->menuBarControllerDidRequestQuit();
}

void MenuBarController::statusItemLeftClicked()
{
    // A left click on the icon does what the Afficher item does.
    settingsAction();
}

} // namespace ombrix
