#include "platform/wayland/VirtualKeyboardOutput.h"

#include "testkit/SwaySession.h"
#include "support/TestApplication.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ombrix {
namespace {

// The virtual keyboard on headless sway, typing into foot.
class VirtualKeyboardOutputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test::SuiteApplication::start();
    }
    static void TearDownTestSuite() { test::SuiteApplication::stop(); }

    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(sway.start(QStringLiteral("fr"), &error)) << error.toStdString();
        const QProcessEnvironment env = sway.environment();
        for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"})
            qputenv(name, env.value(QString::fromLatin1(name)).toUtf8());
        output = VirtualKeyboardOutput::create(nullptr, &error);
        ASSERT_NE(output, nullptr) << error.toStdString();
        foot = std::make_unique<testsupport::FootCapture>(sway, dir.path());
        ASSERT_TRUE(foot->start({}, &error)) << error.toStdString();
    }
    void TearDown() override
    {
        foot.reset();
        output.reset();
        qunsetenv("WAYLAND_DISPLAY");
    }

    // More different characters than one keymap holds (keycodes stop at 255), a combining mark,
    // an emoji and the Return that ends a scan.
    static QString longText()
    {
        QString text;
        for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c)
            text += QString::fromUcs4(&c, 1);
        return text + QStringLiteral("e\u0301 😀 AZERTY azerty");
    }
    static KeyPlan planFor(const QString& text)
    {
        KeyPlan plan;
        for (uint scalar : text.toUcs4()) {
            plan.push_back(KeyAction::unicodeDown(static_cast<char32_t>(scalar)));
            plan.push_back(KeyAction::unicodeUp(static_cast<char32_t>(scalar)));
        }
        plan.push_back(KeyAction::keyDown(Key::Return));
        plan.push_back(KeyAction::keyUp(Key::Return));
        return plan;
    }

    QTemporaryDir dir;
    testsupport::SwaySession sway;
    std::unique_ptr<VirtualKeyboardOutput> output;
    std::unique_ptr<testsupport::FootCapture> foot;
};

TEST_F(VirtualKeyboardOutputTest, APlanNeedingSeveralKeymapsArrivesExactlyWholeOrInSlices)
{
    ASSERT_TRUE(output->isTrusted());
    const QString text = longText();
    const KeyPlan plan = planFor(text);
    const QByteArray once = text.toUtf8() + "\r";

    output->perform(plan);
    EXPECT_EQ(foot->waitForBytes(once.size()), once);
    EXPECT_EQ(sway.keyboardLayouts(), QStringList{"French"}) << "the user's layout is back";

    // The same plan one key press and release at a time, as the typing queue hands it over.
    output->beginPlan(plan);
    for (std::size_t i = 0; i < plan.size(); i += 2)
        output->perform({plan[i], plan[i + 1]});
    EXPECT_NE(sway.keyboardLayouts(), QStringList{"French"}) << "our keymap stays while the plan goes on";
    output->finishPlan();
    EXPECT_EQ(foot->waitForBytes(2 * once.size()), once + once);
    EXPECT_EQ(sway.keyboardLayouts(), QStringList{"French"});
}

} // namespace
} // namespace ombrix
