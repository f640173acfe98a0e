/*
 * Runs the settings window: at construction it fills the controls built by buildControls from the
 * configuration store, then writes each control the user changes back to the store and tells the
 * delegate. Button clicks only go to the delegate. The public update methods may be called from
 * any thread: each posts a closure, wrapped by lifetime_, to the main loop, and that closure calls
 * the matching show method. observe wires a ReaderSession's signals straight to the same show
 * methods. Control+L opens the log folder.
 */
#include "ui/SettingsViewController.h"

#include "core/Console.h"
#include "core/ReaderSession.h"
#include "core/Translation.h"
#include "logging/LogManager.h"
#include "platform/Desktop.h"
#include "settings/ConfigurationManager.h"
#include "ui/LabelledListAccessible.h"
#include "ui/SettingsViewControllerDelegate.h"
#include "update/UpdateStatusView.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSlider>

#include <algorithm>

namespace ombrix {

SettingsViewController::SettingsViewController(MainLoop& mainLoop, ConfigurationManager* configurationManager,
                                               LogManager* logManager, Desktop& desktop, QWidget* parent)
    : QWidget(parent)
    , configurationManager_(configurationManager)
    , logManager_(logManager)
    , mainLoop_(mainLoop)
    , desktop_(desktop)
{
    setObjectName(QStringLiteral("settingsViewController"));
    setFixedSize(kWidth, kHeight);
    setFocusPolicy(Qt::ClickFocus);
    setAutoFillBackground(true);
    // The window's background takes the palette's Base colour (the colour text fields use), not
    // the usual Window colour.
    QPalette background = palette();
    background.setColor(QPalette::Window, background.color(QPalette::Base));
    setPalette(background);

    // buildControls must run first: loadSettings dereferences the control pointers, which stay
    // null until they are built.
    buildControls();
    loadSettings();
}

SettingsViewController::~SettingsViewController() = default;

QString SettingsViewController::updateButtonIdleTitle()
{
    return updateButton::idleTitle();
}

// Example: "État: Connecté sur /dev/ttyUSB0" becomes the translated "État: Connecté sur %1" filled
// with "/dev/ttyUSB0". Any other line is first translated whole.
QString SettingsViewController::displayedStatus(const QString& text)
{
    // Status lines are composed in French by the controller; they are put into the interface's
    // language here, where they are shown.
    static const QString connectedPrefix = QStringLiteral("État: Connecté sur ");
    static const QString statePrefix = QStringLiteral("État: ");
    if (text.startsWith(connectedPrefix))
        return QCoreApplication::translate("SettingsViewController", "État: Connecté sur %1").arg(text.mid(connectedPrefix.size()));
    const QString whole = translatedText("SettingsViewController", text);
    // A changed result means the whole line had its own translation. Lines without the "État: "
    // prefix also stop here, translated or not.
    if (whole != text || !text.startsWith(statePrefix))
        return whole;
    // The whole line had no translation, so only the part after "État: " is looked up, in the
    // "SerialError" context, and put back behind the translated prefix.
    return QCoreApplication::translate("SettingsViewController", "État: %1")
        .arg(translatedText("SerialError", text.mid(statePrefix.size())));
}

void SettingsViewController::observe(const ReaderSession& session)
{
    // Each lambda reads the session when it runs, so it shows the session's current value. Calling
    // all four once below shows the present state before any signal arrives.
    const auto status = [this, &session] { showStatus(session.status()); };
    const auto deviceLine = [this, &session] { serialLabel_->setText(session.deviceLine()); };
    // isLinkActive feeds the isDetecting argument, so an active link keeps Déconnecter enabled.
    const auto connection = [this, &session] { showConnectionState(session.isLinkOpen(), session.isLinkActive()); };
    const auto update = [this, &session] {
        showUpdateButton(updateButton::title(session.updateStep()), updateButton::enabled(session.updateStep()));
    };
    connect(&session, &ReaderSession::statusChanged, this, status);
    connect(&session, &ReaderSession::deviceLineChanged, this, deviceLine);
    connect(&session, &ReaderSession::linkActivityChanged, this, connection);
    connect(&session, &ReaderSession::updateStepChanged, this, update);
    status();
    deviceLine();
    connection();
    update();
}

void SettingsViewController::loadSettings()
{
    // Without a store, the controls keep the defaults buildControls gave them.
    if (!configurationManager_)
        return;
    const ConfigurationManager& store = *configurationManager_;

    imageButton_->setVisible(store.showImageButton());
    // The bottom band is laid out again because its positions depend on whether the image button
    // is visible.
    layoutBottomBand();
    // The check boxes and radio buttons are wired to clicked, which setChecked does not emit, so
    // these lines write nothing back. The slider reacts to valueChanged, which is why it alone
    // needs a blocker.
    keyboardModeRadioButton_->setChecked(store.keyboardMode());
    clipboardModeRadioButton_->setChecked(store.clipboardMode());
    autoConnectCheckbox_->setChecked(store.autoConnect());
    launchAtStartupCheckbox_->setChecked(store.launchAtStartup());
    crCheckbox_->setChecked(store.sendCR());
    lfCheckbox_->setChecked(store.sendLF());
    {
        // Loading is not a change by the user: nothing is written back.
        const QSignalBlocker blockSlider(keyboardSpeedSlider_);
        keyboardSpeedSlider_->setValue(settingDefinition(Setting::KeyboardSpeed).bounded(store.keyboardSpeed()));
    }
    // A stored rate missing from the list leaves the combo box on the default index chosen in
    // buildControls.
    const int baudIndex = baudRatePopUpButton_->findText(QString::number(store.baudRate()), Qt::MatchExactly);
    if (baudIndex >= 0)
        baudRatePopUpButton_->setCurrentIndex(baudIndex);
}

void SettingsViewController::settingChanged(QObject* sender)
{
    if (!configurationManager_)
        return;
    ConfigurationManager& store = *configurationManager_;

    // The sender picks which store setter runs. An unknown sender writes nothing but still
    // notifies the delegate.
    if (sender == autoConnectCheckbox_) {
        store.setAutoConnect(autoConnectCheckbox_->isChecked());
    } else if (sender == launchAtStartupCheckbox_) {
        store.setLaunchAtStartup(launchAtStartupCheckbox_->isChecked());
    } else if (sender == baudRatePopUpButton_) {
        bool parsed = false;
        const int rate = baudRatePopUpButton_->currentText().toInt(&parsed, 10);
        // Text that does not parse as a number stores nothing.
        if (parsed)
            store.setBaudRate(rate);
    } else if (sender == crCheckbox_) {
        store.setSendCR(crCheckbox_->isChecked());
    } else if (sender == lfCheckbox_) {
        store.setSendLF(lfCheckbox_->isChecked());
    } else if (sender == keyboardSpeedSlider_) {
        store.setKeyboardSpeed(keyboardSpeedSlider_->value());
    } else if (sender == portPopUpButton_) {
        store.setSelectedPort(portPopUpButton_->currentData().toString()); // the stored name, in any language
    }

    if (delegate_)
        delegate_->settingsDidChange();
}

void SettingsViewController::radioButtonChanged(QRadioButton* sender)
{
    // Both buttons have auto-exclusive turned off, so a click on the checked one would uncheck it.
    // Setting both states by hand keeps exactly one checked, and the store is written the same
    // way.
    if (sender == keyboardModeRadioButton_) {
        keyboardModeRadioButton_->setChecked(true);
        clipboardModeRadioButton_->setChecked(false);
        if (configurationManager_) {
            configurationManager_->setKeyboardMode(true);
            configurationManager_->setClipboardMode(false);
        }
    } else if (sender == clipboardModeRadioButton_) {
        clipboardModeRadioButton_->setChecked(true);
        keyboardModeRadioButton_->setChecked(false);
        if (configurationManager_) {
            configurationManager_->setClipboardMode(true);
            configurationManager_->setKeyboardMode(false);
        }
    }
    if (delegate_)
        delegate_->settingsDidChange();
}

void SettingsViewController::connectButtonClicked()
{
    if (delegate_)
        delegate_->settingsDidRequestConnect();
}

void SettingsViewController::disconnectButtonClicked()
{
    if (delegate_)
        delegate_->settingsDidRequestDisconnect();
}

void SettingsViewController::updateButtonClicked()
{
    if (delegate_)
        delegate_->settingsDidRequestUpdateCheck();
}

void SettingsViewController::imageButtonClicked()
{
    if (delegate_)
        delegate_->settingsDidRequestImage();
}

void SettingsViewController::quitButtonClicked()
{
    if (delegate_)
        delegate_->settingsDidRequestQuit();
}

void SettingsViewController::updateInstallationCompleted()
{
    updateUpdateButton(updateButtonIdleTitle(), true);
}

void SettingsViewController::updateUpdateButton(const QString& title, bool enabled)
{
    // title and enabled are copied into the closure, because the caller's references may be gone
    // by the time the main loop runs it.
    mainLoop_.post(lifetime_.guard([this, title, enabled] { showUpdateButton(title, enabled); }));
}

void SettingsViewController::showUpdateButton(const QString& title, bool enabled)
{
    // The raw title is translated when it is shown, in the "UpdateStatusView" context.
    updateButton_->setText(translatedText("UpdateStatusView", title));
    updateButton_->setEnabled(enabled);
}

void SettingsViewController::updateLastData(const QString& text)
{
    mainLoop_.post(lifetime_.guard([this, text] {
        lastDataTextView_->setPlainText(text);
        QScrollBar* bar = lastDataTextView_->verticalScrollBar();
        // Scrolls to the bottom after the text is replaced, so the newest data is in view.
        bar->setValue(bar->maximum());
    }));
}

void SettingsViewController::updateStatus(const QString& text)
{
    mainLoop_.post(lifetime_.guard([this, text] { showStatus(text); }));
}

void SettingsViewController::showStatus(const QString& text)
{
    statusLabel_->setText(displayedStatus(text));
}

void SettingsViewController::updateSerial(const QString& text)
{
    mainLoop_.post(lifetime_.guard([this, text] { serialLabel_->setText(text); }));
}

void SettingsViewController::updateConnectionState(bool connected, bool isDetecting)
{
    mainLoop_.post(lifetime_.guard([this, connected, isDetecting] { showConnectionState(connected, isDetecting); }));
}

void SettingsViewController::showConnectionState(bool connected, bool isDetecting)
{
    // Connected or detecting: Connecter is disabled and Déconnecter enabled. Neither: Connecter is
    // enabled and Déconnecter disabled.
    connectButton_->setEnabled(!connected && !isDetecting);
    // While detecting or reconnecting, Déconnecter stops the cycle.
    disconnectButton_->setEnabled(connected || isDetecting);
}

void SettingsViewController::updateNotice(const QString& text)
{
    // The text is translated on the calling thread before the post. An empty result hides the
    // label.
    mainLoop_.post(lifetime_.guard([this, shown = translatedText("SettingsViewController", text)] {
        noticeLabel_->setText(shown);
        noticeLabel_->setToolTip(shown);
        noticeLabel_->setVisible(!shown.isEmpty());
    }));
}

void SettingsViewController::updateQuitButton(bool visible)
{
    mainLoop_.post(lifetime_.guard([this, visible] {
        quitButton_->setVisible(visible);
        // The notice's width depends on which buttons are visible. For example, with only Quitter
        // shown, Quitter sits at x 563 and the notice runs from x 16 to 555, which is 539 wide.
        layoutBottomBand();
    }));
}

QString SettingsViewController::serialText() const
{
    return serialLabel_->text();
}

QString SettingsViewController::noticeText() const
{
    return noticeLabel_->text();
}

void SettingsViewController::openLogsFolder()
{
    if (!logManager_) {
        consoleLine(QStringLiteral("❌ LogManager non disponible"));
        return;
    }
    const std::optional<QString> folder = logManager_->getLogDirectoryURL();
    // openFolder is only tried when a folder exists. Either failure takes this branch.
    if (!folder || !desktop_.openFolder(*folder)) {
        // Nothing opened (no file manager, no log folder): say so where the user looks, with the
        // path so the folder can still be found by hand.
        const QString message = folder ? QStringLiteral("Impossible d'ouvrir le dossier des logs: %1").arg(*folder)
                                       : QStringLiteral("Impossible d'ouvrir le dossier des logs: aucun dossier");
        // The status label shows the translated message, and the console gets the French one. This
        // text stays on screen until the next status update replaces it.
        statusLabel_->setText(
            folder ? QCoreApplication::translate("SettingsViewController", "Impossible d'ouvrir le dossier des logs: %1").arg(*folder)
                   : QCoreApplication::translate("SettingsViewController", "Impossible d'ouvrir le dossier des logs: aucun dossier"));
        consoleLine(QStringLiteral("❌ ") + message);
        return;
    }
    consoleLine(QStringLiteral("📂 Dossier des logs ouvert"));
}

void SettingsViewController::keyPressEvent(QKeyEvent* event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    // Control+L with Shift held is passed on to the base class. Other extra modifiers, such as
    // Alt, still count.
    if (event->key() == Qt::Key_L && (modifiers & Qt::ControlModifier) && !(modifiers & Qt::ShiftModifier)) {
        openLogsFolder();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace ombrix
