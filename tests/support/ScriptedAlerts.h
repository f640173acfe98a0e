#pragma once

#include "platform/Alerts.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

namespace ombrix::test {

// Alerts that record what was shown and press buttons from a script: each alert takes the next
// scripted answer (a button title or an index); with the script empty, the first button.
class ScriptedAlerts final : public Alerts {
public:
    struct Shown {
        AlertStyle style;
        QString message;
        QString informative;
        QStringList buttons;
    };

    // Presses the button with this title at the next alert.
    void answer(const QString& buttonTitle) { script_.push_back({buttonTitle, -1}); }
    // Presses the button at this index at the next alert.
    void answer(int index) { script_.push_back({QString(), index}); }

    int runModal(AlertStyle style, const QString& message, const QString& informativeText,
                 const QStringList& buttons) override
    {
        shown.push_back({style, message, informativeText, buttons});
        if (whileOpen)
            whileOpen(shown.back()); // what happens while the alert waits for its answer
        if (script_.empty())
            return 0;
        const Answer next = script_.front();
        script_.pop_front();
        if (next.index >= 0)
            return next.index;
        const int found = static_cast<int>(buttons.indexOf(next.title));
        unexpected |= found < 0;
        return found < 0 ? 0 : found;
    }

    const Shown& last() const { return shown.back(); }

    std::vector<Shown> shown;
    bool unexpected = false; // a scripted title was not among the alert's buttons
    std::function<void(const Shown&)> whileOpen;

private:
    struct Answer {
        QString title;
        int index;
    };
    std::deque<Answer> script_;
};

} // namespace ombrix::test
