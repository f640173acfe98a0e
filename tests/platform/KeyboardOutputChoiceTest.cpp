#include "platform/linux/KeyboardOutputChoice.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(KeyboardOutputChoice, WaylandSessionsNeverFallBackToXTestAndOnlyBuiltOutputsAreOffered)
{
    using K = KeyboardOutputKind;
    const BuiltOutputs all{true, true}, noX11{false, true}, noWayland{true, false};
    const struct {
        SessionFacts facts;
        BuiltOutputs built;
        std::vector<K> expected;
        bool leftOut;
    } cases[] = {
        {{"wayland", "wayland-0", ":0"}, all, {K::VirtualKeyboard, K::Portal, K::None}, false},
        {{"", "wayland-1", ""}, all, {K::VirtualKeyboard, K::Portal, K::None}, false},
        {{"wayland", "", ":0"}, all, {K::VirtualKeyboard, K::Portal, K::None}, false},
        {{"x11", "", ":0"}, all, {K::X11}, false},
        {{"", "", ":1"}, all, {K::X11}, false},
        {{"tty", "", ""}, all, {K::X11}, false},
        // A build without X11 still types on Wayland and says so on X11; never the other way round.
        {{"x11", "", ":0"}, noX11, {K::None}, true},
        {{"wayland", "wayland-0", ":0"}, noX11, {K::VirtualKeyboard, K::Portal, K::None}, false},
        {{"wayland", "wayland-0", ":0"}, noWayland, {K::None}, true},
        {{"x11", "", ":0"}, noWayland, {K::X11}, false},
    };
    for (const auto& c : cases) {
        const std::string label = c.facts.sessionType.toStdString() + " / " + c.facts.waylandDisplay.toStdString()
                                  + " built x11=" + std::to_string(c.built.x11) + " wayland=" + std::to_string(c.built.wayland);
        EXPECT_EQ(keyboardOutputCandidates(c.facts, c.built), c.expected) << label;
        EXPECT_EQ(!outputsLeftOut(c.facts, c.built).isEmpty(), c.leftOut) << label;
    }
}

// The program offers the outputs whose libraries this build has, no more, no fewer.
TEST(KeyboardOutputChoice, TheProgramKnowsWhichOutputsWereBuilt)
{
    EXPECT_EQ(builtOutputs().x11, OMBRIX_TEST_BUILT_X11 != 0);
    EXPECT_EQ(builtOutputs().wayland, OMBRIX_TEST_BUILT_WAYLAND != 0);
}

} // namespace
} // namespace ombrix
