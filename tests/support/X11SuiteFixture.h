#pragma once

#include "TestApplication.h"
#include "testkit/TemporaryHome.h"
#include "testkit/XSession.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <memory>

namespace ombrix::test {

// One private X server and one GUI application on it (for the clipboard) for a whole suite; each
// test gets its own temporary home. A derived fixture's SetUp calls this one first.
class X11SuiteFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        xvfb_ = std::make_unique<testsupport::Xvfb>();
        QString error;
        if (!xvfb_->start({}, &error)) {
            startError_ = error;
            return;
        }
        qputenv("DISPLAY", xvfb_->display().toUtf8());
        qputenv("QT_QPA_PLATFORM", "xcb");
        SuiteApplication::start<QGuiApplication>();
    }
    static void TearDownTestSuite()
    {
        SuiteApplication::stop();
        xvfb_.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(startError_.isEmpty()) << startError_.toStdString();
        ASSERT_TRUE(home_.isValid());
        qputenv("DISPLAY", xvfb_->display().toUtf8());
    }

    inline static std::unique_ptr<testsupport::Xvfb> xvfb_;
    inline static QString startError_;
    TemporaryHome home_{TemporaryHome::forThisProcess};
};

} // namespace ombrix::test
