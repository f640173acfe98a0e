/*
 * Shared setup for the settings-view tests. Each test starts from an emptied per-user settings
 * store. makeView builds a SettingsViewController on a VirtualMainLoop with a recording desktop
 * and delegate, then shows it. control finds a child by object name. controlText reduces any
 * control to one comparable string, so the layout and translation tables can hold plain text.
 */
#pragma once

#include "UiFakes.h"

#include "core/ProgramNames.h"
#include "core/VirtualMainLoop.h"
#include "logging/LogManager.h"
#include "settings/ConfigurationManager.h"
#include "ui/SettingsViewController.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QTest>

#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace ombrix::test {

// The same per-user store that ConfigurationManager uses, for writing raw values and reading
// back exactly what was stored.
inline std::unique_ptr<QSettings> rawStore()
{
    return openSettingsStore();
}

class SettingsView : public ::testing::Test {
protected:
    // Clearing and syncing before every test stops values written by an earlier test from reaching
    // the next view. The image-button test calls this again inside its loop, because gtest runs it
    // only once per test.
    void SetUp() override
    {
        auto store = rawStore();
        store->clear();
        store->sync();
    }

    // The store may be null; the layout tests rely on that to see the view's defaults. The view is
    // shown before it is returned, so visibility checks in the tests see only the view's own
    // hidden flags.
    std::unique_ptr<SettingsViewController> makeView(ConfigurationManager* store, LogManager* log = nullptr)
    {
        auto view = std::make_unique<SettingsViewController>(loop, store, log, desktop);
        view->setDelegate(&delegate);
        view->show();
        return view;
    }

    // This uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. A
    // missing control is reported and null is returned, so any caller that dereferences the result
    // must check it first, as the layout loop does with ASSERT_NE.
    template <typename T>
    static T* control(const SettingsViewController& view, const char* name)
    {
        T* widget = view.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // These members outlive every view, because the views are locals of the test bodies and are
    // destroyed before the fixture.
    VirtualMainLoop loop;
    RecordingDesktop desktop;
    RecordingSettingsDelegate delegate;
};

// Label and button texts drop their '&' marks. A combo box gives all its items joined by '|', so
// the baud list reads "9600|19200|38400|57600|115200". A plain text edit gives its whole content.
// Other kinds, such as QFrame and QSlider, give an empty string, which matches the "" entries in
// the layout table.
inline QString controlText(const QWidget* widget)
{
    // Mnemonic marks (&) are not part of what the control says.
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return QString(label->text()).remove(QLatin1Char('&'));
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        return QString(button->text()).remove(QLatin1Char('&'));
    if (auto* combo = qobject_cast<const QComboBox*>(widget)) {
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        return items.join(QLatin1Char('|'));
    }
    if (auto* edit = qobject_cast<const QPlainTextEdit*>(widget))
        return edit->toPlainText();
    return QString();
}

} // namespace ombrix::test
