#pragma once

#include "core/MainLoop.h"
#include "platform/KeyboardOutput.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <functional>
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

// Keyboard output for tests: trust is a switch, and every call it gets is kept. With a clock, the
// time of each call is kept too, so the pauses the typing queue makes on the main loop show.
class RecordingKeyboardOutput final : public KeyboardOutput {
public:
    bool trusted = true;
    MainLoop* clock = nullptr;
    std::vector<KeyPlan> plans; // every perform call, in order
    int begun = 0;
    int finished = 0;

    // What beginPlan and perform answer: done unless a test scripts another outcome. A refused or
    // lost beginPlan is not recorded as begun; a perform records only the actions it says it did.
    std::function<OutputOutcome(const KeyPlan&)> beginOutcome;
    std::function<OutputOutcome(const KeyPlan&)> performOutcome;

    bool isTrusted() override { return trusted; }
    OutputOutcome perform(const KeyPlan& plan) override
    {
        const OutputOutcome outcome = performOutcome ? performOutcome(plan) : OutputOutcome::done();
        KeyPlan carried = plan;
        if (outcome.kind == OutputOutcome::Kind::Refused)
            carried.clear();
        else if (outcome.kind == OutputOutcome::Kind::Stopped || outcome.kind == OutputOutcome::Kind::Lost)
            carried.resize(std::min(outcome.performed, plan.size()));
        plans.push_back(carried);
        events_.push_back({Event::perform, time(), carried});
        return outcome;
    }
    OutputOutcome beginPlan(const KeyPlan& plan) override
    {
        const OutputOutcome outcome = beginOutcome ? beginOutcome(plan) : OutputOutcome::done();
        if (outcome.isDone()) {
            ++begun;
            events_.push_back({Event::begin, time(), {}});
        }
        return outcome;
    }
    // Reports the outcome of a slice answered Pending.
    void complete(const OutputOutcome& outcome) { reportCompletion(outcome); }
    void finishPlan() override
    {
        ++finished;
        events_.push_back({Event::finish, time(), {}});
    }

    void clear()
    {
        plans.clear();
        events_.clear();
        begun = finished = 0;
    }

    // Every action performed, in order.
    KeyPlan actions() const
    {
        KeyPlan all;
        for (const KeyPlan& plan : plans)
            all.insert(all.end(), plan.begin(), plan.end());
        return all;
    }

    // Each plan as it was carried out, from its beginning to its finish: the actions performed,
    // with a pause wherever time passed on the clock (to the microsecond).
    std::vector<KeyPlan> timeline() const
    {
        std::vector<KeyPlan> result;
        double last = 0;
        for (const Entry& entry : events_) {
            if (entry.kind == Event::begin) {
                result.emplace_back();
                last = entry.time;
                continue;
            }
            if (result.empty())
                result.emplace_back();
            const double gap = std::round((entry.time - last) * 1e6) / 1e6;
            if (gap > 0)
                result.back().push_back(KeyAction::pause(gap));
            last = entry.time;
            if (entry.kind == Event::perform)
                result.back().insert(result.back().end(), entry.plan.begin(), entry.plan.end());
        }
        return result;
    }

private:
    enum class Event { begin, perform, finish };
    struct Entry {
        Event kind;
        double time;
        KeyPlan plan;
    };
    double time() const { return clock ? clock->monotonicNow() : 0; }
    std::vector<Entry> events_;
};

} // namespace ombrix
