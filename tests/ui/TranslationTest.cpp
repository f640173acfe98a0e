/*
 * Checks that Translation::install switches the windows to English for every locale except French
 * ones and "C". It also checks that texts composed in French elsewhere come out through
 * translatedText in the chosen language with their values intact. Each case installs the
 * translation first, then builds a fresh loop, store and view, and reads the controls' texts by
 * object name. The accessibility tests build the view without installing a translation and expect
 * the French names, label relations, distinct mnemonic letters and the Ctrl+L tooltip.
 */
#include "UiFakes.h"
#include "../support/ScriptedAlerts.h"

#include "core/ProgramNames.h"
#include "core/Translation.h"
#include "core/VirtualMainLoop.h"
#include "settings/ConfigurationManager.h"
#include "ui/ImageWindow.h"
#include "ui/ImageWindowPresenter.h"
#include "ui/MenuBarController.h"
#include "ui/SettingsViewController.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QSet>
#include <QSettings>
#include <QPushButton>
#include <QTest>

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
            texts[widget->objectName()] = QString(label->text()).remove(QLatin1Char('&'));
        else if (auto* button = qobject_cast<const QAbstractButton*>(widget))
            texts[widget->objectName()] = QString(button->text()).remove(QLatin1Char('&')); // the mnemonic
        else if (auto* list = qobject_cast<const QComboBox*>(widget); list && widget->objectName() == "portPopUpButton")
            texts[widget->objectName()] = list->itemText(0);
    }
    return texts;
}

// english is the value install must return for this locale, and expected maps object names to the
// texts they must show.
struct LanguageCase {
    const char* locale;
    bool english;
    std::map<QString, QString> expected;
};

TEST(Translation, TheWindowsSpeakEnglishUnlessTheLanguageIsFrenchOrUnset)
{
    // The store is emptied first so a port chosen in an earlier case cannot change what the view
    // shows.
    openSettingsStore()->clear();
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
    // Any locale other than French is expected to give English, German included. "C" keeps the
    // French texts.
    const LanguageCase cases[] = {
        {"en_US", true, english}, {"de_DE", true, english}, {"fr_FR", false, french}, {"fr_CA", false, french},
        {"C", false, french},
    };
    for (const LanguageCase& c : cases) {
        SCOPED_TRACE(c.locale);
        Translation translation;
        // On failure, the translation directory is printed so a missing translation file can be
        // traced.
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
        // Emitting activated(0) acts as a user choice of the first entry. The stored name stays
        // the French one in every language, so saved settings do not depend on the language.
        emit ports->activated(0);
        EXPECT_EQ(store.selectedPort(), QStringLiteral("Recherche automatique..."));

        // The tray controller is built with two null arguments and only set up. Its tooltip and
        // its enable item must follow the installed language too.
        MenuBarController tray(nullptr, nullptr);
        tray.setupMenuBar();
        EXPECT_EQ(tray.statusToolTip(), c.english ? "OMBRIX Monitor - Disconnected" : "OMBRIX Monitor - Déconnecté");
        EXPECT_EQ(tray.enabledMenuItem()->text(), c.english ? "Switch off" : "Désactiver");
    }
}

// Texts composed with values away from the windows (download and network failures, lock file,
// installation progress), as alerts and status lines show them.
TEST(Translation, ComposedTextsAreShownInTheLanguageWithTheirValuesKept)
{
    struct Case {
        const char* context;
        const char* french;
        const char* english;
    };
    // Each row pairs a French source text with its English form. When no translation is installed,
    // translatedText must return the source unchanged.
    const Case cases[] = {
        {"Alerts", "Erreur de téléchargement: le serveur est injoignable.", "Download error: the server cannot be reached."},
        {"Alerts", "Erreur de téléchargement: Erreur HTTP: 404", "Download error: HTTP error: 404"},
        {"Alerts", "Erreur de téléchargement: fichier vide", "Download error: empty file"},
        {"Alerts", "Erreur de connexion: le certificat du serveur a été refusé.",
         "Connection error: the server's certificate was refused."},
        {"Alerts", "Erreur de réseau: La requête a expiré.", "Network error: The request timed out."},
        {"Alerts", "Erreur lors de la sauvegarde: impossible de créer le dossier /home/a b/Documents",
         "Saving failed: cannot create the folder /home/a b/Documents"},
        // A value that is no known text, and one holding a "%2", stay as they are.
        {"Alerts", "Erreur lors de la sauvegarde: Disque plein", "Saving failed: Disque plein"},
        {"Alerts", "Le fichier de verrou /tmp/%2 x.lock ne peut pas être créé (Permission denied). Relancez OMBRIX "
                   "Monitor une fois le problème corrigé.",
         "The lock file /tmp/%2 x.lock cannot be created (Permission denied). Start OMBRIX Monitor again once the "
         "problem is fixed."},
        {"Alerts", "La mise à jour a été proposée pour le lecteur S/N A1 (version 1.05), mais le lecteur connecté est "
                   "le S/N B2 (version 1.06). Rien n'a été envoyé au lecteur.",
         "The update was offered for reader S/N A1 (version 1.05), but the connected reader is S/N B2 (version 1.06). "
         "Nothing was sent to the reader."},
        {"SettingsViewController", "Installation: 42%", "Installing: 42%"},
        {"SettingsViewController", "Erreur d'envoi à l'offset 4096", "Sending failed at offset 4096"},
        {"SettingsViewController",
         "🧭 Aucune zone de notification sur ce bureau. Pour avoir l'icône OMBRIX Monitor, ajoutez le composant « Zone "
         "de notification » au tableau de bord de Plasma ; elle y apparaîtra d'elle-même.",
         "🧭 No notification area on this desktop. To get the OMBRIX Monitor icon, add the “System Tray” widget to "
         "the Plasma panel; it will appear there by itself."},
        {"Alerts", "Un message du service", "Un message du service"},
    };
    // Only en_GB installs English here; "C" and fr_FR both keep French.
    for (const char* locale : {"en_GB", "C", "fr_FR"}) {
        SCOPED_TRACE(locale);
        Translation translation;
        const bool english = translation.install(QLocale(QString::fromLatin1(locale)));
        ASSERT_EQ(english, QByteArray(locale) == "en_GB") << Translation::directory().toStdString();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.french);
            EXPECT_EQ(translatedText(c.context, QString::fromUtf8(c.french)),
                      QString::fromUtf8(english ? c.english : c.french));
        }

        VirtualMainLoop loop;
        test::RecordingDesktop desktop;
        ConfigurationManager store(&loop);
        SettingsViewController view(loop, &store, nullptr, desktop);
        view.updateStatus(QStringLiteral("Installation: 7%"));
        loop.runPending();
        // Progress text composed with a number is translated with the number kept, as in
        // "Installation: 7%".
        EXPECT_EQ(view.findChild<QLabel*>("statusLabel")->text(), english ? "Installing: 7%" : "Installation: 7%");

        // The picture window: its buttons, its progress and a failure reported by the module.
        test::ScriptedAlerts alerts;
        // The upload callback does nothing, so this part only exercises the window's texts.
        ImageWindowPresenter presenter(loop, alerts, [](const QByteArray&, ImageWindowPresenter::UploadCompletion) {});
        presenter.setScreenArea(QRect(0, 0, 1920, 1200));
        presenter.showImageWindow(std::nullopt, QString());
        ImageWindow& window = *presenter.window();
        EXPECT_EQ(window.sendButton()->text(), english ? "Send to Tavelle" : "Envoyer à Tavelle");
        EXPECT_EQ(window.cancelButton()->text(), english ? "Cancel" : "Annuler");
        EXPECT_EQ(window.versionLabel()->text(), english ? "Version: Not available" : "Version: Non disponible");
        EXPECT_EQ(window.windowTitle(), "OMBRIX Monitor - Image");
        // A fraction of 0.5 is shown as 50% with the byte count. The word "bytes" is the same in
        // both languages.
        presenter.updateImageWindowProgress(0.5, 1000);
        loop.runPending();
        EXPECT_EQ(window.progressLabel()->text(), english ? "Downloading the picture... 50% (1000 bytes)"
                                                          : "Téléchargement de l'image... 50% (1000 bytes)");
        // The failure text is read back without running the loop, so showImageFailure must set the
        // label directly.
        presenter.showImageFailure(QStringLiteral("Erreur: le module externe n'a pas terminé en 30 s"));
        EXPECT_EQ(window.progressLabel()->text(), english ? "Error: the external module did not finish within 30 s"
                                                          : "Erreur: le module externe n'a pas terminé en 30 s");
        window.close();
    }
}

TEST(Accessibility, EveryControlIsNamedByItsLabelAndTheButtonsHaveMnemonics)
{
    VirtualMainLoop loop;
    test::RecordingDesktop desktop;
    ConfigurationManager store(&loop);
    SettingsViewController view(loop, &store, nullptr, desktop);
    view.show();

    // What a screen reader announces, read from Qt's accessibility interfaces.
    const auto spoken = [&](const char* name) {
        QWidget* widget = view.findChild<QWidget*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        QAccessibleInterface* accessible = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
        return accessible ? accessible->text(QAccessible::Name) : QString();
    };
    // A list's name on Linux is its value; its label comes through the "labelled by" relation,
    // which screen readers announce before it.
    const auto labelledBy = [&](const char* name) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view.findChild<QWidget*>(name));
        QStringList labels;
        for (const auto& [other, relation] : accessible->relations(QAccessible::Label))
            labels << QString(other->text(QAccessible::Name)).remove(QLatin1Char('&'));
        return labels;
    };
    EXPECT_EQ(labelledBy("portPopUpButton"), QStringList{"Port COM:"});
    EXPECT_EQ(labelledBy("baudRatePopUpButton"), QStringList{"Vitesse:"});
    // A list's value is its current item. For the baud list that is 115200, the item selected at
    // start.
    const std::pair<const char*, const char*> lists[] = {{"portPopUpButton", "Recherche automatique..."},
                                                         {"baudRatePopUpButton", "115200"}};
    for (const auto& [name, value] : lists) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view.findChild<QWidget*>(name));
        EXPECT_EQ(accessible->role(), QAccessible::ComboBox) << name;
        EXPECT_EQ(accessible->text(QAccessible::Value), QString::fromUtf8(value)) << name;
    }
    EXPECT_EQ(labelledBy("keyboardSpeedSlider"), QStringList{"Vitesse clavier"});
    const std::pair<const char*, const char*> names[] = {
        {"portPopUpButton", "Port COM"}, {"baudRatePopUpButton", "Vitesse"}, {"keyboardSpeedSlider", "Vitesse clavier"}, {"lastDataTextView", "Dernières données reçues"},
        {"endingsBox", "Fin de ligne après chaque lecture"}, {"connectButton", "Connecter"},
        {"crCheckbox", "CR - ASCII 13"}, {"launchAtStartupCheckbox", "Lancer au démarrage"},
    };
    for (const auto& [name, expected] : names)
        EXPECT_EQ(spoken(name), QString::fromUtf8(expected)) << name;
    EXPECT_EQ(view.findChild<QLabel*>("portLabel")->buddy(), view.findChild<QWidget*>("portPopUpButton"));

    // Every button and box has its own mnemonic letter.
    QSet<QChar> letters;
    // updateButton is exempt. Every other button must carry a '&' mark, and letters are compared
    // in lower case, so 'C' and 'c' count as the same letter.
    for (const QAbstractButton* button : view.findChildren<QAbstractButton*>()) {
        if (button->objectName() == "updateButton")
            continue;
        const qsizetype mark = button->text().indexOf(QLatin1Char('&'));
        ASSERT_GE(mark, 0) << button->objectName().toStdString();
        const QChar letter = button->text().at(mark + 1).toLower();
        EXPECT_FALSE(letters.contains(letter)) << button->objectName().toStdString();
        letters.insert(letter);
    }
    // Both the view and the data box must have tooltips that start with Ctrl+L.
    EXPECT_TRUE(view.toolTip().startsWith(QStringLiteral("Ctrl+L")));
    EXPECT_TRUE(view.findChild<QWidget*>("lastDataTextView")->toolTip().startsWith(QStringLiteral("Ctrl+L")));
}

TEST(Accessibility, EscapeClosesTheImageWindowAndOnlyEscape)
{
    // The image window is tested on its own, with no presenter: Shift+Escape leaves it open and
    // plain Escape hides it.
    ImageWindow window;
    window.show();
    QTest::keyClick(&window, Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_TRUE(window.isVisible());
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
}

} // namespace
} // namespace ombrix
