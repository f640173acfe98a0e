// The settings window's controls: their kinds, frames, texts, names for assistive technologies
// and the band under the scan view.
#include "ui/SettingsViewController.h"

#include "core/Console.h"
#include "core/Translation.h"
#include "logging/LogManager.h"
#include "platform/Desktop.h"
#include "settings/ConfigurationManager.h"
#include "ui/LabelledListAccessible.h"
#include "ui/SettingsViewControllerDelegate.h"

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

namespace {

const QString kAutomaticPort = QStringLiteral("Recherche automatique...");
constexpr int kBoxContentMargin = 6;

QFont lastDataFont()
{
    const QString preferred = QStringLiteral("Courier New");
    if (QFontDatabase::families().contains(preferred))
        return QFont(preferred, 11);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(11);
    font.setWeight(QFont::Normal);
    return font;
}

} // namespace

QRect SettingsViewController::frameFromBottomLeft(int x, int y, int width, int height, int parentHeight) const
{
    return QRect(x, parentHeight - y - height, width, height);
}

QRect SettingsViewController::labelFrame(int x, int y, int width, int height) const
{
    // A text line taller than the frame grows it about the same centre line instead of clipping.
    const QRect frame = frameFromBottomLeft(x, y, width, height);
    const int textHeight = std::max(height, fontMetrics().height());
    return QRect(x, frame.center().y() - (textHeight - 1) / 2, width, textHeight);
}

void SettingsViewController::buildControls()
{
    auto place = [this](QWidget* widget, const char* name, QRect frame) {
        widget->setObjectName(QString::fromLatin1(name));
        widget->setGeometry(frame);
    };

    // The top row is wider than the classic layout so that the port entry and the baud rates read
    // in full with common desktop fonts; the other rows keep their places.
    auto* portLabel = new QLabel(QCoreApplication::translate("SettingsViewController", "P&ort COM:"), this);
    place(portLabel, "portLabel", labelFrame(16, 310, 65, 13));

    installLabelledListAccessibility();
    portPopUpButton_ = new QComboBox(this);
    portPopUpButton_->addItem(QCoreApplication::translate("SettingsViewController", "Recherche automatique..."),
                              kAutomaticPort);
    place(portPopUpButton_, "portPopUpButton", frameFromBottomLeft(85, 305, 185, 21));
    connect(portPopUpButton_, &QComboBox::activated, this, [this] { settingChanged(portPopUpButton_); });

    auto* baudRateLabel = new QLabel(QCoreApplication::translate("SettingsViewController", "&Vitesse:"), this);
    place(baudRateLabel, "baudRateLabel", labelFrame(278, 310, 50, 13));

    baudRatePopUpButton_ = new QComboBox(this);
    for (int rate : ConfigurationManager::availableBaudRates)
        baudRatePopUpButton_->addItem(QString::number(rate));
    baudRatePopUpButton_->setCurrentIndex(std::min(4, int(baudRatePopUpButton_->count()) - 1));
    place(baudRatePopUpButton_, "baudRatePopUpButton", frameFromBottomLeft(332, 305, 78, 21));
    connect(baudRatePopUpButton_, &QComboBox::activated, this, [this] { settingChanged(baudRatePopUpButton_); });

    // Hidden unless the showImageButton setting asks for it; then it sits under the right end of
    // the scan view, clear of the widened top row.
    imageButton_ = new QPushButton(QCoreApplication::translate("SettingsViewController", "&Image"), this);
    place(imageButton_, "imageButton", frameFromBottomLeft(563, 31, 93, 25));
    imageButton_->setHidden(true);
    connect(imageButton_, &QPushButton::clicked, this, [this] { imageButtonClicked(); });

    updateButton_ = new QPushButton(translatedText("UpdateStatusView", updateButtonIdleTitle()), this);
    place(updateButton_, "updateButton", frameFromBottomLeft(418, 305, 247, 25));
    connect(updateButton_, &QPushButton::clicked, this, [this] { updateButtonClicked(); });

    // The two modes are switched by hand: the store may hold both off (no output), and the
    // window must be able to show that.
    keyboardModeRadioButton_ = new QRadioButton(QCoreApplication::translate("SettingsViewController", "&Simulation clavier"), this);
    keyboardModeRadioButton_->setAutoExclusive(false);
    keyboardModeRadioButton_->setChecked(true);
    place(keyboardModeRadioButton_, "keyboardModeRadioButton", frameFromBottomLeft(16, 280, 201, 16));
    connect(keyboardModeRadioButton_, &QRadioButton::clicked, this,
            [this] { radioButtonChanged(keyboardModeRadioButton_); });

    clipboardModeRadioButton_ = new QRadioButton(QCoreApplication::translate("SettingsViewController", "Co&pier/Coller"), this);
    clipboardModeRadioButton_->setAutoExclusive(false);
    place(clipboardModeRadioButton_, "clipboardModeRadioButton", frameFromBottomLeft(223, 280, 120, 16));
    connect(clipboardModeRadioButton_, &QRadioButton::clicked, this,
            [this] { radioButtonChanged(clipboardModeRadioButton_); });

    connectButton_ = new QPushButton(QCoreApplication::translate("SettingsViewController", "&Connecter"), this);
    place(connectButton_, "connectButton", frameFromBottomLeft(390, 275, 95, 25));
    connect(connectButton_, &QPushButton::clicked, this, [this] { connectButtonClicked(); });

    disconnectButton_ = new QPushButton(QCoreApplication::translate("SettingsViewController", "&Déconnecter"), this);
    place(disconnectButton_, "disconnectButton", frameFromBottomLeft(555, 275, 110, 25));
    disconnectButton_->setEnabled(false);
    connect(disconnectButton_, &QPushButton::clicked, this, [this] { disconnectButtonClicked(); });

    auto* box = new QFrame(this);
    box->setFrameStyle(QFrame::Box | QFrame::Sunken);
    place(box, "endingsBox", frameFromBottomLeft(16, 238, 220, 38));
    // The box's content area sits inside its border margin, which centres the two boxes in it.
    const int boxContentHeight = box->height() - 2 * kBoxContentMargin;

    crCheckbox_ = new QCheckBox(QCoreApplication::translate("SettingsViewController", "C&R - ASCII 13"), box);
    place(crCheckbox_, "crCheckbox", frameFromBottomLeft(6, 5, 104, 17, boxContentHeight).translated(0, kBoxContentMargin));
    connect(crCheckbox_, &QCheckBox::clicked, this, [this] { settingChanged(crCheckbox_); });

    lfCheckbox_ = new QCheckBox(QCoreApplication::translate("SettingsViewController", "L&F - ASCII 10"), box);
    place(lfCheckbox_, "lfCheckbox", frameFromBottomLeft(114, 5, 102, 17, boxContentHeight).translated(0, kBoxContentMargin));
    connect(lfCheckbox_, &QCheckBox::clicked, this, [this] { settingChanged(lfCheckbox_); });

    auto* speedLabel = new QLabel(QCoreApplication::translate("SettingsViewController", "Vitess&e clavier"), this);
    place(speedLabel, "keyboardSpeedLabel", labelFrame(245, 258, 120, 13));

    keyboardSpeedSlider_ = new QSlider(Qt::Horizontal, this);
    const SettingDefinition& speed = settingDefinition(Setting::KeyboardSpeed);
    keyboardSpeedSlider_->setRange(speed.minimum, speed.maximum);
    keyboardSpeedSlider_->setValue(speed.defaultValue.toInt());
    // One write when the user lets go, not one per step of a drag.
    keyboardSpeedSlider_->setTracking(false);
    place(keyboardSpeedSlider_, "keyboardSpeedSlider", frameFromBottomLeft(340, 253, 150, 19));
    connect(keyboardSpeedSlider_, &QSlider::valueChanged, this, [this] { settingChanged(keyboardSpeedSlider_); });

    autoConnectCheckbox_ = new QCheckBox(QCoreApplication::translate("SettingsViewController", "Connexion &automatique"), this);
    autoConnectCheckbox_->setChecked(true);
    place(autoConnectCheckbox_, "autoConnectCheckbox", frameFromBottomLeft(500, 253, 180, 17));
    connect(autoConnectCheckbox_, &QCheckBox::clicked, this, [this] { settingChanged(autoConnectCheckbox_); });

    launchAtStartupCheckbox_ = new QCheckBox(QCoreApplication::translate("SettingsViewController", "&Lancer au démarrage"), this);
    launchAtStartupCheckbox_->setChecked(true);
    place(launchAtStartupCheckbox_, "launchAtStartupCheckbox", frameFromBottomLeft(500, 233, 180, 17));
    connect(launchAtStartupCheckbox_, &QCheckBox::clicked, this,
            [this] { settingChanged(launchAtStartupCheckbox_); });

    // The text edit is both the scroll view (its frame and scroll bars) and the text view.
    lastDataTextView_ = new QPlainTextEdit(this);
    lastDataTextView_->setReadOnly(true);
    lastDataTextView_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    lastDataTextView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    lastDataTextView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lastDataTextView_->setFont(lastDataFont());
    place(lastDataTextView_, "lastDataTextView", frameFromBottomLeft(16, 62, 640, 170));

    statusLabel_ = new QLabel(QCoreApplication::translate("SettingsViewController", "État: Déconnecté"), this);
    place(statusLabel_, "statusLabel", labelFrame(16, 10, 400, 13));

    serialLabel_ = new QLabel(this);
    serialLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    place(serialLabel_, "serialLabel", labelFrame(390, 10, 275, 13));

    nameControlsForAccessibility(portLabel, baudRateLabel, speedLabel, box);

    // Linux addition: the free band between the last data and the status line says what the
    // desktop lacks (a tray), when it lacks something.
    noticeLabel_ = new QLabel(this);
    noticeLabel_->setObjectName(QStringLiteral("noticeLabel"));
    noticeLabel_->setWordWrap(true);
    noticeLabel_->hide();

    // Without a tray the window is the only way out: a visible "Quitter", and Control+Q.
    quitButton_ = new QPushButton(QCoreApplication::translate("SettingsViewController", "&Quitter"), this);
    quitButton_->setObjectName(QStringLiteral("quitButton"));
    quitButton_->hide();
    connect(quitButton_, &QPushButton::clicked, this, [this] { quitButtonClicked(); });
    auto* quitShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    quitShortcut->setContext(Qt::WindowShortcut);
    connect(quitShortcut, &QShortcut::activated, this, [this] { quitButtonClicked(); });
    layoutBottomBand();
}

void SettingsViewController::layoutBottomBand()
{
    int right = 656; // the band ends with the last data view
    const auto placeAtRight = [&](QPushButton* button) {
        if (button->isHidden())
            return;
        right -= 93;
        button->setGeometry(frameFromBottomLeft(right, 31, 93, 25));
        right -= 8;
    };
    placeAtRight(quitButton_);
    placeAtRight(imageButton_);
    noticeLabel_->setGeometry(frameFromBottomLeft(16, 26, right - 16, 32));
}

void SettingsViewController::nameControlsForAccessibility(QLabel* portLabel, QLabel* baudRateLabel, QLabel* speedLabel,
                                                          QFrame* endingsBox)
{
    // A list or a slider is named by the label beside it (not by its value); the label's mnemonic
    // moves the focus to it.
    const auto nameAfter = [](QLabel* label, QWidget* control) {
        label->setBuddy(control);
        QString name = label->text().remove(QLatin1Char('&')).trimmed();
        if (name.endsWith(QLatin1Char(':')))
            name.chop(1);
        control->setAccessibleName(name.trimmed());
    };
    nameAfter(portLabel, portPopUpButton_);
    nameAfter(baudRateLabel, baudRatePopUpButton_);
    nameAfter(speedLabel, keyboardSpeedSlider_);
    keyboardSpeedSlider_->setAccessibleDescription(
        QCoreApplication::translate("SettingsViewController", "Pause après chaque caractère tapé, en millisecondes"));
    lastDataTextView_->setAccessibleName(QCoreApplication::translate("SettingsViewController", "Dernières données reçues"));
    endingsBox->setAccessibleName(
        QCoreApplication::translate("SettingsViewController", "Fin de ligne après chaque lecture"));
    const QString logShortcut =
        QCoreApplication::translate("SettingsViewController", "Ctrl+L : ouvrir le dossier des journaux");
    setToolTip(logShortcut);
    lastDataTextView_->setToolTip(logShortcut);
    statusLabel_->setToolTip(logShortcut);
}

} // namespace ombrix
