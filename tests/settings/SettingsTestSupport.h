/*
 * Gives each settings test a temporary home, with the settings file path under its config folder,
 * an executable stub standing for the program, file helpers and a console capture. SetUp fills
 * configHome and program from temp and starts the capture; TearDown drops it, so lines printed in
 * one test never reach the next.
 */
#pragma once

#include "../support/ConsoleCapture.h"
#include "testkit/TemporaryHome.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <ostream>

// Placed in the global namespace, QString's own, so gtest finds it by argument-dependent lookup
// and prints QStrings quoted in failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace ombrix::test {

// A fresh account for each test: its own settings folder, XDG_CONFIG_HOME and a program file,
// and a record of the console lines.
class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        configHome = temp.configHome();
        program = makeProgram(QStringLiteral("bin/ombrix-monitor"));
        console.emplace();
    }

    void TearDown() override { console.reset(); }

    // Writes a one-line shell script and marks it executable, creating its folders first; the path
    // is returned.
    QString makeProgram(const QString& relative)
    {
        const QString path = temp.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                            QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        return path;
    }

    QString settingsFile() const { return configHome + QStringLiteral("/tavelle/OmbrixMonitor.conf"); }
    QString entryFile() const { return configHome + QStringLiteral("/autostart/ombrix-monitor.desktop"); }

    void writeFile(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // Truncate makes a shorter write replace older content instead of overlaying it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    QByteArray readFile(const QString& path)
    {
        QFile file(path);
        // A missing or unreadable file reads as an empty array.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList takeLines() { return console->take(); }

    TemporaryHome temp{TemporaryHome::forThisProcess};
    QString configHome;
    QString program;
    std::optional<testsupport::ConsoleCapture> console;
};

} // namespace ombrix::test
