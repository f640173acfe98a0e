#include "platform/wayland/SeatKeymap.h"
#include "platform/wayland/TypingKeymap.h"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <gtest/gtest.h>

#include <memory>

namespace ombrix {
namespace {

struct ContextDeleter {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapDeleter {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
struct StateDeleter {
    void operator()(xkb_state* state) const { xkb_state_unref(state); }
};
using Keymap = std::unique_ptr<xkb_keymap, KeymapDeleter>;

// Compiles a keymap text as a compositor and its clients do.
Keymap compile(const QByteArray& text)
{
    static const std::unique_ptr<xkb_context, ContextDeleter> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    return Keymap(xkb_keymap_new_from_string(context.get(), text.constData(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// The text a key of the compiled map types with no modifier held.
QString typedBy(xkb_keymap* keymap, std::uint32_t evdevCode)
{
    const std::unique_ptr<xkb_state, StateDeleter> state(xkb_state_new(keymap));
    char utf8[16] = {};
    xkb_state_key_get_utf8(state.get(), evdevCode + 8, utf8, sizeof utf8);
    return QString::fromUtf8(utf8);
}

TEST(TypingKeymap, EveryCharacterIsTypedByItsOwnKeyWithoutModifiers)
{
    const std::u32string characters = U"aAzZ09 &é€ΩωЖ😀\u0301~^`@#ß";
    TypingKeymap map;
    for (char32_t c : characters)
        ASSERT_TRUE(map.add(keysymForAction(KeyAction::unicodeDown(c))));
    for (Key key : {Key::Return, Key::Tab, Key::Delete, Key::Escape, Key::Command, Key::V})
        ASSERT_TRUE(map.add(keysymForAction(KeyAction::keyDown(key))));
    const Keymap keymap = compile(map.text());
    ASSERT_NE(keymap, nullptr) << map.text().toStdString();

    for (char32_t c : characters) {
        const std::uint32_t code = map.evdevCode(keysymForAction(KeyAction::unicodeDown(c)));
        EXPECT_EQ(typedBy(keymap.get(), code), QString::fromUcs4(&c, 1)) << static_cast<unsigned>(c);
    }
    EXPECT_EQ(typedBy(keymap.get(), map.evdevCode(XKB_KEY_Return)), "\r");
    EXPECT_EQ(typedBy(keymap.get(), map.evdevCode(XKB_KEY_Tab)), "\t");
    EXPECT_EQ(typedBy(keymap.get(), map.evdevCode(XKB_KEY_Escape)), "\x1b");

    // The Control key is the Control modifier that the paste shortcut needs.
    const std::unique_ptr<xkb_state, StateDeleter> state(xkb_state_new(keymap.get()));
    xkb_state_update_key(state.get(), map.evdevCode(XKB_KEY_Control_L) + 8, XKB_KEY_DOWN);
    EXPECT_EQ(xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED), TypingKeymap::kControlMask);
    EXPECT_TRUE(TypingKeymap::isTypingKeymap(map.text()));
}

TEST(TypingKeymap, OurMapIsToldApartFromTheUsersOwn)
{
    static const std::unique_ptr<xkb_context, ContextDeleter> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    const xkb_rule_names french{nullptr, nullptr, "fr", nullptr, nullptr};
    const Keymap users(xkb_keymap_new_from_names(context.get(), &french, XKB_KEYMAP_COMPILE_NO_FLAGS));
    ASSERT_NE(users, nullptr);
    char* text = xkb_keymap_get_as_string(users.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    EXPECT_FALSE(TypingKeymap::isTypingKeymap(QByteArray(text)));
    std::free(text);

    // Our map keeps its name once a compositor has compiled and written it out again.
    TypingKeymap map;
    map.add(XKB_KEY_a);
    const Keymap ours = compile(map.text());
    ASSERT_NE(ours, nullptr);
    text = xkb_keymap_get_as_string(ours.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    EXPECT_TRUE(TypingKeymap::isTypingKeymap(QByteArray(text)));
    std::free(text);
}

TEST(TypingKeymap, ALongTextIsCutIntoRunsThatEachFitOneMap)
{
    TypingKeymap full;
    for (int i = 0; i < TypingKeymap::kCapacity; ++i)
        ASSERT_TRUE(full.add(0x1000100 + static_cast<std::uint32_t>(i)));
    EXPECT_FALSE(full.add(0x1000000)) << "keycodes stop at 255";
    EXPECT_TRUE(full.add(0x1000100)) << "a keysym already there needs no new key";

    // 400 different characters, the paste shortcut in the middle of them.
    KeyPlan plan;
    for (char32_t c = 0x4E00; c < 0x4E00 + 400; ++c) {
        plan.push_back(KeyAction::unicodeDown(c));
        plan.push_back(KeyAction::unicodeUp(c));
        plan.push_back(KeyAction::pause(0.001));
        if (c == 0x4E00 + 246) {
            for (KeyAction action : {KeyAction::keyDown(Key::Command), KeyAction::keyDown(Key::V),
                                     KeyAction::keyUp(Key::V), KeyAction::keyUp(Key::Command)})
                plan.push_back(action);
        }
    }
    const std::vector<KeymapRun> runs = splitIntoKeymapRuns(plan);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs.front().begin, 0u);
    EXPECT_EQ(runs.front().end, runs.back().begin);
    EXPECT_EQ(runs.back().end, plan.size());
    for (const KeymapRun& run : runs) {
        int held = 0;
        for (std::size_t i = run.begin; i < run.end; ++i) {
            const KeyAction& action = plan[i];
            if (action.type == KeyAction::Type::KeyDown || action.type == KeyAction::Type::KeyUp) {
                EXPECT_TRUE(run.keymap.contains(keysymForAction(action))) << i;
            }
            held += action.type == KeyAction::Type::KeyDown ? 1 : action.type == KeyAction::Type::KeyUp ? -1 : 0;
        }
        EXPECT_EQ(held, 0) << "a cut never falls while a key is held";
    }
}

// A layout as the compositor hands it to clients, in XKB text form.
QByteArray layoutText(const char* layout)
{
    static const std::unique_ptr<xkb_context, ContextDeleter> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    const xkb_rule_names names{nullptr, nullptr, layout, nullptr, nullptr};
    const Keymap keymap(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap)
        return {};
    char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    const QByteArray result(text);
    std::free(text);
    return result;
}

TEST(KeysymLevels, TheFirstKeyOfTheLayoutDecidesWhetherADesktopCanTypeAKeysym)
{
    const struct {
        const char* layout;
        std::uint32_t keysym;
        int level; // -1: the layout has no key for it; 3 and above: out of a desktop's reach
    } cases[] = {
        {"us", XKB_KEY_a, 0},        {"us", XKB_KEY_A, 1},      {"us", XKB_KEY_eacute, -1},
        {"us", XKB_KEY_Greek_OMEGA, -1}, {"fr", XKB_KEY_eacute, 0}, {"fr", XKB_KEY_EuroSign, 2},
        {"fr", XKB_KEY_AE, 3},       {"fr", XKB_KEY_Greek_OMEGA, 3}, {"de", XKB_KEY_ssharp, 0},
        {"gr", XKB_KEY_Greek_OMEGA, 1},
    };
    for (const auto& c : cases) {
        const QByteArray text = layoutText(c.layout);
        ASSERT_FALSE(text.isEmpty()) << c.layout;
        const auto levels = keysymLevels(text, 0);
        const auto found = levels.find(c.keysym);
        EXPECT_EQ(found == levels.end() ? -1 : found->second, c.level) << c.layout << " 0x" << std::hex << c.keysym;
    }
    // The second group of a two-layout map ("us,gr") is the Greek one.
    EXPECT_EQ(keysymLevels(layoutText("us,gr"), 1).count(XKB_KEY_Greek_omega), 1u);
    EXPECT_EQ(keysymLevels(layoutText("us,gr"), 0).count(XKB_KEY_Greek_omega), 0u);
}

} // namespace
} // namespace ombrix
