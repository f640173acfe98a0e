#pragma once

#include "platform/KeyboardOutput.h"

#include <QString>

#include <ostream>

namespace ombrix {

// Shows plan steps readably in test failure messages.
inline void PrintTo(const KeyAction& action, std::ostream* out)
{
    static const char* const keys[] = {"Unicode", "Return", "Tab", "Delete", "Escape", "Command", "V"};
    switch (action.type) {
    case KeyAction::Type::KeyDown:
    case KeyAction::Type::KeyUp:
        *out << (action.type == KeyAction::Type::KeyDown ? "down " : "up ") << keys[static_cast<int>(action.key)];
        if (action.key == Key::Unicode)
            *out << " U+" << std::hex << static_cast<unsigned>(action.scalar) << std::dec;
        break;
    case KeyAction::Type::Pause:
        *out << "pause " << action.seconds;
        break;
    case KeyAction::Type::SetClipboard:
        *out << "clipboard \"" << action.text.toStdString() << '"';
        break;
    }
}

// Keyboard output for tests: trust is a switch, and every plan it is given is kept.
class RecordingKeyboardOutput final : public KeyboardOutput {
public:
    bool trusted = true;
    std::vector<KeyPlan> plans;

    bool isTrusted() override { return trusted; }
    void perform(const KeyPlan& plan) override { plans.push_back(plan); }

    // Every action of every plan, in order.
    KeyPlan actions() const
    {
        KeyPlan all;
        for (const KeyPlan& plan : plans)
            all.insert(all.end(), plan.begin(), plan.end());
        return all;
    }
};

} // namespace ombrix
