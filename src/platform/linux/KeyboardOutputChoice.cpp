#include "platform/linux/KeyboardOutputChoice.h"

#include <QtGlobal>

namespace ombrix {

bool isWaylandSession(const SessionFacts& facts)
{
    if (!facts.waylandDisplay.isEmpty())
        return true;
    return facts.sessionType.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
}

std::vector<KeyboardOutputKind> keyboardOutputCandidates(const SessionFacts& facts)
{
    if (isWaylandSession(facts))
        return {KeyboardOutputKind::VirtualKeyboard, KeyboardOutputKind::Portal, KeyboardOutputKind::None};
    return {KeyboardOutputKind::X11};
}

SessionFacts currentSessionFacts()
{
    return {qEnvironmentVariable("XDG_SESSION_TYPE"), qEnvironmentVariable("WAYLAND_DISPLAY"),
            qEnvironmentVariable("DISPLAY")};
}

} // namespace ombrix
