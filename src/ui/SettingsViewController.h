#pragma once

#include "core/MainLoop.h"

#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSlider;

namespace ombrix {

class ConfigurationManager;
class Desktop;
class LogManager;
class ReaderSession;
class SettingsViewControllerDelegate;

// The settings window's content: every persistent setting, the connection buttons, the reader's
// identity and the last scan. It writes a setting the moment its control changes and tells the
// delegate; it renders the reader session it observes, and the last scan it is given.
class SettingsViewController final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 680;
    static constexpr int kHeight = 340;

    // configurationManager and logManager may be null; mainLoop and desktop outlive the view.
    SettingsViewController(MainLoop& mainLoop, ConfigurationManager* configurationManager, LogManager* logManager,
                           Desktop& desktop, QWidget* parent = nullptr);
    ~SettingsViewController() override;

    void setDelegate(SettingsViewControllerDelegate* delegate) { delegate_ = delegate; }
    // Shows the session's status line, identity line, connection buttons and update button from
    // now on, starting with their present state. The session outlives the view.
    void observe(const ReaderSession& session);

    // Any thread: each posts its change to the main thread and returns at once.
    void updateInstallationCompleted();
    void updateLastData(const QString& text);
    void updateStatus(const QString& text);
    void updateSerial(const QString& text);
    void updateConnectionState(bool connected, bool isDetecting);
    // A notice about the desktop above the status line (how to get a tray); empty hides it.
    void updateNotice(const QString& text);
    // Shows the "Quitter" button, the way out on a desktop without a tray.
    void updateQuitButton(bool visible);
    // Title and state of the reader update button while its flow runs.
    void updateUpdateButton(const QString& title, bool enabled);

    // The device line and the notice as shown (main thread).
    QString serialText() const;
    QString noticeText() const;

    // Shows the log manager's folder in the file manager.
    void openLogsFolder();

    static QString updateButtonIdleTitle();

    // A status line in the interface's language.
    static QString displayedStatus(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildControls();
    void showStatus(const QString& text);
    void showConnectionState(bool connected, bool isDetecting);
    void showUpdateButton(const QString& title, bool enabled);
    void nameControlsForAccessibility(QLabel* portLabel, QLabel* baudRateLabel, QLabel* speedLabel, QFrame* endingsBox);
    void loadSettings();
    void settingChanged(QObject* sender);
    void radioButtonChanged(QRadioButton* sender);
    void connectButtonClicked();
    void disconnectButtonClicked();
    void updateButtonClicked();
    void imageButtonClicked();
    void quitButtonClicked();
    // The band under the last data: the notice, then "Quitter" and "Image" at its right end.
    void layoutBottomBand();
    // Converts a frame measured from the bottom-left corner into the parent's top-left coordinates.
    QRect frameFromBottomLeft(int x, int y, int width, int height, int parentHeight = kHeight) const;
    QRect labelFrame(int x, int y, int width, int height) const;

    SettingsViewControllerDelegate* delegate_ = nullptr;
    ConfigurationManager* configurationManager_;
    LogManager* logManager_;
    QComboBox* portPopUpButton_ = nullptr;
    QComboBox* baudRatePopUpButton_ = nullptr;
    QPushButton* connectButton_ = nullptr;
    QPushButton* disconnectButton_ = nullptr;
    QRadioButton* keyboardModeRadioButton_ = nullptr;
    QRadioButton* clipboardModeRadioButton_ = nullptr;
    QCheckBox* autoConnectCheckbox_ = nullptr;
    QPlainTextEdit* lastDataTextView_ = nullptr;
    QCheckBox* crCheckbox_ = nullptr;
    QCheckBox* lfCheckbox_ = nullptr;
    QPushButton* updateButton_ = nullptr;
    QPushButton* imageButton_ = nullptr;
    QSlider* keyboardSpeedSlider_ = nullptr;
    QCheckBox* launchAtStartupCheckbox_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* serialLabel_ = nullptr;
    QLabel* noticeLabel_ = nullptr;
    QPushButton* quitButton_ = nullptr;

    MainLoop& mainLoop_;
    Desktop& desktop_;
    LifetimeGuard lifetime_;
};

} // namespace ombrix
