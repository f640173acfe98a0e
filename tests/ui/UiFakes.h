/*
 * Test doubles for the UI's delegate and updater interfaces. Each one records the calls it
 * receives as short strings in a public list, or as a count, so a widget test can drive the UI and
 * then compare the exact sequence. The window delegate also answers the close button from
 * allowClose.
 */
#pragma once

#include "../support/RecordingDesktop.h"

#include "../support/ConsoleCapture.h"
#include "ui/MenuBarControllerDelegate.h"
#include "ui/SettingsViewControllerDelegate.h"
#include "ui/SettingsWindow.h"
#include "ui/Updater.h"

#include <QStringList>


namespace ombrix::test {

using testsupport::ConsoleCapture;

// Records what the tray menu asked for, in order.
class RecordingMenuDelegate final : public MenuBarControllerDelegate {
public:
    // Each request appends one word to calls, so a test compares the whole ordered list, for
    // example {"toggle", "quit"}.
    void menuBarControllerDidRequestToggleEnabled() override { calls << QStringLiteral("toggle"); }
    void menuBarControllerDidRequestSettings() override { calls << QStringLiteral("settings"); }
    void menuBarControllerDidRequestQuit() override { calls << QStringLiteral("quit"); }

    QStringList calls;
};

// Counts update checks and performs none of them.
class RecordingUpdater final : public Updater {
public:
    void checkForUpdates() override { ++checks; }

    int checks = 0;
};

// Records the settings window's requests, in order.
class RecordingSettingsDelegate final : public SettingsViewControllerDelegate {
public:
    void settingsDidChange() override { calls << QStringLiteral("change"); }
    void settingsDidRequestConnect() override { calls << QStringLiteral("connect"); }
    void settingsDidRequestDisconnect() override { calls << QStringLiteral("disconnect"); }
    // The path goes into the same entry after "install ", so a single comparison checks both the
    // request and its file, for example "install /tmp/fw.bin".
    void settingsDidRequestUpdateInstall(const QString& filePath) override { calls << QStringLiteral("install ") + filePath; }
    void settingsDidRequestImage() override { calls << QStringLiteral("image"); }
    void settingsDidRequestUpdateCheck() override { calls << QStringLiteral("updateCheck"); }
    void settingsDidRequestQuit() override { calls << QStringLiteral("quit"); }

    QStringList calls;
};

// Answers the close button as told and records what the window reported.
class RecordingWindowDelegate final : public SettingsWindowDelegate {
public:
    // "shouldClose" is recorded on every call. A refused close hides the window instead, so with
    // allowClose false the window ends up hidden but still exists.
    bool windowShouldClose(QWidget& window) override
    {
        calls << QStringLiteral("shouldClose");
        if (!allowClose)
            window.hide();
        return allowClose;
    }
    void windowWillClose(QWidget&) override { calls << QStringLiteral("willClose"); }

    // Refuses by default, so a test must set this to true to let the window close.
    bool allowClose = false;
    QStringList calls;
};

} // namespace ombrix::test
