/*
 * Runs ombrix-monitor on a display of its own, with a private session bus and the accessibility
 * bus launcher, and reads its window the way a screen reader does. A Python script using Atspi
 * prints the controls as JSON. readControls turns that JSON into Control records, which
 * namesByRole and labelsOf index. Each test checks the names and labels once in English and once
 * under the C locale, in French. SetUp starts the display and bus before the launcher, because the
 * launcher's environment needs both addresses.
 */
#include "../support/ChildProcess.h"
#include "TrayDesktop.h"

#include "../support/PrivateBus.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <csignal>
#include <map>

using namespace ombrix::e2e;
using ombrix::testsupport::PrivateBus;
using ombrix::testsupport::waitUntil;

namespace {

// Reads one of the program's windows (the first whose title starts with the given text) through
// the accessibility bus, as a screen reader does: one JSON object per control (role, name, labels
// it is labelled by, value). Waits for the window and its buttons.
constexpr const char* kReader = R"(
import json, sys, time
import gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi

pid = int(sys.argv[1])
title = sys.argv[2]

def window():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        for k in range(app.get_child_count()):
            frame = app.get_child_at_index(k)
            if frame is not None and frame.get_name().startswith(title):
                return frame
    return None

def controls(node, found):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        entry = {'role': child.get_role_name(), 'name': child.get_name(), 'labelledBy': []}
        for relation in child.get_relation_set():
            if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
                entry['labelledBy'] += [relation.get_target(t).get_name() for t in range(relation.get_n_targets())]
        value = child.get_value_iface()
        if value is not None:
            entry['value'] = value.get_current_value()
        found.append(entry)
        controls(child, found)
    return found

deadline = time.time() + 60
while True:
    frame = window()
    found = controls(frame, []) if frame is not None else []
    if any(c['role'] == 'push button' for c in found) or time.time() > deadline:
        break
    time.sleep(0.2)
print(json.dumps({'window': frame.get_name() if frame else None, 'controls': found}))
)";

// One control as the script reports it; the JSON's value entry is not kept.
struct Control {
    QString role;
    QString name;
    QStringList labelledBy;
};

class AccessibilityBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.root.isValid());
        QString error;
        ASSERT_TRUE(desktop.startDisplay(&error)) << error.toStdString();
        // An empty result means no session bus could be started, and every later step needs one.
        ASSERT_FALSE(bus.start().isEmpty()) << "no session bus";
        // The desktop's accessibility bus and its registry, on this session bus and display.
        QProcessEnvironment env = home.environment();
        env.insert("DISPLAY", desktop.display());
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
        launcher.setProcessEnvironment(env);
        launcher.setStandardOutputFile(QProcess::nullDevice());
        launcher.setStandardErrorFile(QProcess::nullDevice());
        launcher.start("/usr/libexec/at-spi-bus-launcher", {"--launch-immediately"});
        ASSERT_TRUE(launcher.waitForStarted(30000)) << "at-spi-bus-launcher did not start";
    }
    void TearDown() override
    {
        // The monitor goes first, while the bus and display it uses still exist.
        stopMonitor();
        launcher.terminate();
        // A launcher that ignores terminate for 10 seconds is killed.
        if (!launcher.waitForFinished(10000)) {
            launcher.kill();
            launcher.waitForFinished(5000);
        }
        desktop.stop();
    }
    void stopMonitor()
    {
        // Does nothing when no monitor runs, so it is called both between cases and in TearDown.
        if (monitor)
            monitor->terminate();
        monitor.reset();
    }

    // Starts the program with the given language (no tray: its settings window opens at start),
    // waits for the console line, and reads the window's controls from the accessibility bus.
    std::vector<Control> readControls(const QString& language, QString* windowName,
                                      const QString& line = "🧭 Aucune zone de notification sur ce bureau",
                                      const QString& title = "OMBRIX Monitor - V", const QString& lockFile = {})
    {
        QProcessEnvironment env = home.environment();
        env.insert("DISPLAY", desktop.display());
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
        // The default line expected below is the console line printed when the desktop has no
        // notification area.
        env.insert("XDG_CURRENT_DESKTOP", "");
        env.remove("QT_QPA_PLATFORM");
        // LC_ALL, LC_MESSAGES and LANGUAGE would otherwise take precedence over LANG, so only LANG
        // picks the language under test.
        env.remove("LC_ALL");
        env.remove("LC_MESSAGES");
        env.remove("LANGUAGE");
        env.insert("LANG", language);
        // What a running screen reader switches on for every application.
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        if (!lockFile.isEmpty())
            env.insert("OMBRIX_LOCK_FILE", lockFile);
        monitor = std::make_unique<ChildProcess>(binary("ombrix-monitor"), QStringList{}, env);
        // An empty list tells the caller the monitor never printed the expected line.
        if (monitor->waitForLine(line) < 0)
            return {};

        QProcessEnvironment readerEnv = env;
        // The script runs with a UTF-8 locale, whatever language the monitor uses.
        readerEnv.insert("LANG", "C.UTF-8");
        bool ok = false;
        // The script gives up on its own after 60 s and still prints its JSON, within this 90 s
        // limit.
        const QByteArray json = ombrix::testsupport::runProgram(
            "/usr/bin/python3", {"-W", "ignore", "-c", kReader, QString::number(monitor->pid()), title}, readerEnv, &ok, 90000);
        // Output that is not JSON gives an empty object, and thus no controls.
        const QJsonObject answer = QJsonDocument::fromJson(json).object();
        *windowName = answer.value("window").toString();
        std::vector<Control> found;
        for (const QJsonValue& value : answer.value("controls").toArray()) {
            const QJsonObject object = value.toObject();
            QStringList labels;
            for (const QJsonValue& label : object.value("labelledBy").toArray())
                labels << label.toString();
            found.push_back({object.value("role").toString(), object.value("name").toString(), labels});
        }
        return found;
    }

    TemporaryHome home;
    TrayDesktop desktop;
    PrivateBus bus;
    QProcess launcher;
    std::unique_ptr<ChildProcess> monitor;
};

// The names a screen reader announces for each role, and the labels each named list or slider
// is announced with.
std::map<QString, QStringList> namesByRole(const std::vector<Control>& controls)
{
    // Roles are keyed by their Atspi names such as "push button"; names repeated under one role
    // are all kept.
    std::map<QString, QStringList> names;
    for (const Control& control : controls)
        names[control.role] << control.name;
    return names;
}

// Labels of the first control matching role and name. When none matches, a one-entry text naming
// what was sought comes back, so a failed comparison shows the cause.
QStringList labelsOf(const std::vector<Control>& controls, const QString& role, const QString& name)
{
    for (const Control& control : controls) {
        if (control.role == role && control.name == name)
            return control.labelledBy;
    }
    return {"(no " + role + " named " + name + ")"};
}

// lists and listLabels pair by index; status is only a prefix of the status label.
struct LanguageCase {
    const char* lang;
    QStringList buttons;
    QStringList checkBoxes;
    QStringList radioButtons;
    QStringList lists;
    QStringList listLabels;
    QString slider;
    QString sliderLabel;
    QString status;
    QString notice;
};

TEST_F(AccessibilityBusTest, TheSettingsWindowIsReadInEnglishOrInFrenchUnderCWithEveryControlNamed)
{
    // Under C the interface comes out in French and under en_US in English. The expected console
    // line stays French in both.
    const LanguageCase cases[] = {
        {"en_US.UTF-8",
         {"Picture", "Check for reader updates", "Connect", "Disconnect"},
         {"CR - ASCII 13", "LF - ASCII 10", "Connect automatically", "Launch at login"},
         {"Keyboard typing", "Copy/Paste"},
         {"Port", "Speed"},
         {"Port:", "Speed:"},
         "Typing speed",
         "Typing speed",
         "Status: ",
         "🧭 No notification area on this desktop. To get the OMBRIX Monitor icon, start a notification area "
         "program, such as stalonetray or trayer; it will appear there by itself."},
        {"C",
         {"Image", "Rechercher les mises à jour du lecteur", "Connecter", "Déconnecter"},
         {"CR - ASCII 13", "LF - ASCII 10", "Connexion automatique", "Lancer au démarrage"},
         {"Simulation clavier", "Copier/Coller"},
         {"Port COM", "Vitesse"},
         {"Port COM:", "Vitesse:"},
         "Vitesse clavier",
         "Vitesse clavier",
         "État: ",
         "🧭 Aucune zone de notification sur ce bureau. Pour avoir l'icône OMBRIX Monitor, lancez un programme de "
         "zone de notification, comme stalonetray ou trayer ; elle y apparaîtra d'elle-même."},
    };
    for (const LanguageCase& c : cases) {
        SCOPED_TRACE(c.lang);
        QString window;
        const std::vector<Control> controls = readControls(QString::fromLatin1(c.lang), &window);
        ASSERT_FALSE(controls.empty()) << "nothing read from the accessibility bus\n"
                                       << (monitor ? monitor->output().toStdString() : std::string());
        // The window must be the one found by the title prefix, not another of the program's
        // windows.
        EXPECT_TRUE(window.startsWith("OMBRIX Monitor - V")) << window.toStdString();
        std::map<QString, QStringList> names = namesByRole(controls);
        for (const QString& name : c.buttons)
            EXPECT_TRUE(names["push button"].contains(name)) << name.toStdString() << " in "
                                                              << names["push button"].join(" | ").toStdString();
        for (const QString& name : c.checkBoxes)
            EXPECT_TRUE(names["check box"].contains(name)) << name.toStdString() << " in "
                                                            << names["check box"].join(" | ").toStdString();
        // The two typing modes are independent switches (both may be off): announced as check boxes.
        const QStringList toggles = names["check box"] + names["radio button"];
        for (const QString& name : c.radioButtons)
            EXPECT_TRUE(toggles.contains(name)) << name.toStdString() << " in " << toggles.join(" | ").toStdString();
        // Lists and the slider carry their label's words as their name, and the label itself.
        for (int i = 0; i < c.lists.size(); ++i) {
            EXPECT_TRUE(names["combo box"].contains(c.lists[i])) << c.lists[i].toStdString() << " in "
                                                                 << names["combo box"].join(" | ").toStdString();
            EXPECT_EQ(labelsOf(controls, "combo box", c.lists[i]), QStringList{c.listLabels[i]});
        }
        // Exactly one slider, named with its label's words.
        EXPECT_EQ(names["slider"], QStringList{c.slider});
        EXPECT_EQ(labelsOf(controls, "slider", c.slider), QStringList{c.sliderLabel});
        // Every button, box, list and slider has a name, and the status line is in the same language.
        for (const Control& control : controls) {
            if (control.role == "push button" || control.role == "check box" || control.role == "radio button"
                || control.role == "combo box" || control.role == "slider") {
                EXPECT_FALSE(control.name.isEmpty()) << control.role.toStdString();
            }
        }
        const QStringList labels = names["label"];
        // Only the start of the status label is fixed; the rest of the label is not checked.
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](const QString& l) { return l.startsWith(c.status); }))
            << labels.join(" | ").toStdString();
        // The advice shown when the desktop has no tray; the console line stays French.
        EXPECT_TRUE(labels.contains(c.notice)) << labels.join(" | ").toStdString();
        // Each language gets a fresh monitor; only one runs at a time.
        stopMonitor();
    }
}

// An alert composed with a value (the lock file's path) reads in the interface's language too.
TEST_F(AccessibilityBusTest, AnAlertComposedWithAPathIsReadInEnglishOrInFrenchUnderC)
{
    // The lock path is a folder with a space in its name, so the monitor must refuse it as not a
    // regular file, and the alert must show the path as given.
    const QString lock = home.root.path() + "/a folder.lock";
    ASSERT_TRUE(QDir().mkpath(lock));
    const std::pair<const char*, QStringList> cases[] = {
        {"en_US.UTF-8",
         {"OMBRIX Monitor cannot start", "The lock file " + lock + " is not a regular file (named pipe, device, "
                                                                   "folder or link). Remove it, then start OMBRIX "
                                                                   "Monitor again."}},
        {"C",
         {"OMBRIX Monitor ne peut pas démarrer", "Le fichier de verrou " + lock + " n'est pas un fichier ordinaire "
                                                                                   "(tube nommé, périphérique, dossier "
                                                                                   "ou lien). Supprimez-le, puis "
                                                                                   "relancez OMBRIX Monitor."}},
    };
    for (const auto& [lang, texts] : cases) {
        SCOPED_TRACE(lang);
        QString window;
        // Waits for the console line about the lock file, then reads the window whose title starts
        // with "OMBRIX Monitor".
        const std::vector<Control> controls =
            readControls(QString::fromLatin1(lang), &window, "not a regular file", "OMBRIX Monitor", lock);
        ASSERT_FALSE(controls.empty()) << "nothing read from the accessibility bus\n"
                                       << (monitor ? monitor->output().toStdString() : std::string());
        std::map<QString, QStringList> names = namesByRole(controls);
        for (const QString& text : texts)
            EXPECT_TRUE(names["label"].contains(text)) << text.toStdString() << " in "
                                                        << names["label"].join(" | ").toStdString();
        // The alert's only expected button.
        EXPECT_TRUE(names["push button"].contains("OK")) << names["push button"].join(" | ").toStdString();
        stopMonitor();
    }
}

} // namespace
