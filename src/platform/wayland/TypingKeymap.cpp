#include "platform/wayland/TypingKeymap.h"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <set>

namespace ombrix {

std::uint32_t keysymForAction(const KeyAction& action)
{
    switch (action.key) {
    case Key::Return: return XKB_KEY_Return;
    case Key::Tab: return XKB_KEY_Tab;
    case Key::Delete: return XKB_KEY_BackSpace;
    case Key::Escape: return XKB_KEY_Escape;
    case Key::Command: return XKB_KEY_Control_L;
    case Key::V: return XKB_KEY_v;
    case Key::Unicode: break;
    }
    return xkb_utf32_to_keysym(static_cast<std::uint32_t>(action.scalar));
}

bool TypingKeymap::add(std::uint32_t keysym)
{
    if (contains(keysym))
        return true;
    if (size() >= kCapacity)
        return false;
    keycodes_.emplace(keysym, kFirstKeycode + static_cast<std::uint32_t>(order_.size()));
    order_.push_back(keysym);
    return true;
}

std::uint32_t TypingKeymap::evdevCode(std::uint32_t keysym) const
{
    const auto found = keycodes_.find(keysym);
    return found == keycodes_.end() ? 0 : found->second - 8;
}

QByteArray TypingKeymap::text() const
{
    const QByteArray name = QByteArray("\"") + kName + "\"";
    QByteArray keycodes = "xkb_keycodes " + name + " {\n  minimum = 8;\n  maximum = 255;\n";
    QByteArray symbols = "xkb_symbols " + name + " {\n";
    QByteArray controlKeys;
    for (std::size_t i = 0; i < order_.size(); ++i) {
        const std::uint32_t keysym = order_[i];
        const QByteArray key = "<K" + QByteArray::number(static_cast<qulonglong>(i)) + ">";
        keycodes += "  " + key + " = " + QByteArray::number(kFirstKeycode + static_cast<std::uint32_t>(i)) + ";\n";
        char keysymName[64] = {};
        if (xkb_keysym_get_name(keysym, keysymName, sizeof keysymName) <= 0)
            std::snprintf(keysymName, sizeof keysymName, "0x%08x", keysym);
        symbols += "  key " + key + " { [ " + QByteArray(keysymName) + " ] };\n";
        if (keysym == XKB_KEY_Control_L)
            controlKeys += (controlKeys.isEmpty() ? "" : ", ") + key;
    }
    if (!controlKeys.isEmpty())
        symbols += "  modifier_map Control { " + controlKeys + " };\n";
    keycodes += "};\n";
    symbols += "};\n";
    return "xkb_keymap {\n" + keycodes + "xkb_types " + name + " { include \"complete\" };\n" + "xkb_compatibility "
           + name + " { include \"complete\" };\n" + symbols + "};\n";
}

bool TypingKeymap::isTypingKeymap(const QByteArray& text)
{
    return text.contains(QByteArray("xkb_keycodes \"") + kName + "\"");
}

std::vector<KeymapRun> splitIntoKeymapRuns(const KeyPlan& plan)
{
    std::vector<KeymapRun> runs(1);
    std::set<std::uint32_t> held;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const KeyAction& action = plan[i];
        if (action.type == KeyAction::Type::KeyDown) {
            const std::uint32_t keysym = keysymForAction(action);
            if (!runs.back().keymap.add(keysym) && held.empty()) {
                runs.back().end = i;
                runs.push_back({i, i, {}});
                runs.back().keymap.add(keysym);
            }
            held.insert(keysym);
        } else if (action.type == KeyAction::Type::KeyUp) {
            held.erase(keysymForAction(action));
        }
    }
    runs.back().end = plan.size();
    return runs;
}

} // namespace ombrix
