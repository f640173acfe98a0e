#include "UiFakes.h"

#include "core/Translation.h"
#include "core/VirtualMainLoop.h"
#include "settings/ConfigurationManager.h"
#include "ui/MenuBarController.h"
#include "ui/SettingsViewController.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QSettings>

#include <map>

namespace ombrix {
namespace {

// What the settings window's controls say, by object name: labels, buttons and the port list.
std::map<QString, QString> controlTexts(const SettingsViewController& view)
{
    std::map<QString, QString> texts;
    for (const QWidget* widget : view.findChildren<QWidget*>()) {
        if (widget->objectName().isEmpty())
            continue;
        if (auto* label = qobject_cast<const QLabel*>(widget))
            texts[widget->objectName()] = label->text();
        else if (auto* button = qobject_cast<const QAbstractButton*>(widget))
            texts[widget->objectName()] = button->text();
        else if (auto* list = qobject_cast<const QComboBox*>(widget); list && widget->objectName() == "portPopUpButton")
            texts[widget->objectName()] = list->itemText(0);
    }
    return texts;
}

struct LanguageCase {
    const char* locale;
    bool english;
    std::map<QString, QString> expected;
};

TEST(Translation, TheWindowsSpeakEnglishUnlessTheLanguageIsFrenchOrUnset)
{
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "tavelle", "OmbrixMonitor").clear();
    const std::map<QString, QString> french = {
        {"portLabel", "Port COM:"}, {"portPopUpButton", "Recherche automatique..."},
        {"connectButton", "Connecter"}, {"disconnectButton", "Déconnecter"},
        {"keyboardModeRadioButton", "Simulation clavier"}, {"clipboardModeRadioButton", "Copier/Coller"},
        {"launchAtStartupCheckbox", "Lancer au démarrage"}, {"autoConnectCheckbox", "Connexion automatique"},
        {"updateButton", "Rechercher les mises à jour du lecteur"}, {"statusLabel", "État: Déconnecté"},
    };
    const std::map<QString, QString> english = {
        {"portLabel", "Port:"}, {"portPopUpButton", "Automatic search..."},
        {"connectButton", "Connect"}, {"disconnectButton", "Disconnect"},
        {"keyboardModeRadioButton", "Keyboard typing"}, {"clipboardModeRadioButton", "Copy/Paste"},
        {"launchAtStartupCheckbox", "Launch at login"}, {"autoConnectCheckbox", "Connect automatically"},
        {"updateButton", "Check for reader updates"}, {"statusLabel", "Status: Disconnected"},
    };
    const LanguageCase cases[] = {
        {"en_US", true, english}, {"de_DE", true, english}, {"fr_FR", false, french}, {"fr_CA", false, french},
        {"C", false, french},
    };
    for (const LanguageCase& c : cases) {
        SCOPED_TRACE(c.locale);
        Translation translation;
        EXPECT_EQ(translation.install(QLocale(QString::fromLatin1(c.locale))), c.english) << Translation::directory().toStdString();

        VirtualMainLoop loop;
        test::RecordingDesktop desktop;
        ConfigurationManager store(&loop);
        SettingsViewController view(loop, &store, nullptr, desktop);
        const std::map<QString, QString> texts = controlTexts(view);
        for (const auto& [name, text] : c.expected) {
            ASSERT_TRUE(texts.count(name)) << name.toStdString();
            EXPECT_EQ(texts.at(name), text) << name.toStdString();
        }

        // Status lines composed in French elsewhere are shown in the same language.
        view.updateStatus(QStringLiteral("État: Connecté sur /dev/ttyACM0"));
        loop.runPending();
        EXPECT_EQ(view.findChild<QLabel*>("statusLabel")->text(),
                  c.english ? "Status: Connected on /dev/ttyACM0" : "État: Connecté sur /dev/ttyACM0");
        view.updateStatus(QStringLiteral("État: Aucun port série disponible"));
        loop.runPending();
        EXPECT_EQ(view.findChild<QLabel*>("statusLabel")->text(),
                  c.english ? "Status: No serial port available" : "État: Aucun port série disponible");

        // The port chosen is stored under its own name, whatever the language shows.
        auto* ports = view.findChild<QComboBox*>("portPopUpButton");
        emit ports->activated(0);
        EXPECT_EQ(store.selectedPort(), QStringLiteral("Recherche automatique..."));

        MenuBarController tray(nullptr, nullptr);
        tray.setupMenuBar();
        EXPECT_EQ(tray.statusToolTip(), c.english ? "OMBRIX Monitor - Disconnected" : "OMBRIX Monitor - Déconnecté");
        EXPECT_EQ(tray.enabledMenuItem()->text(), c.english ? "Switch off" : "Désactiver");
    }
}

} // namespace
} // namespace ombrix
