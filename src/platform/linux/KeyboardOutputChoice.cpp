#include "platform/linux/KeyboardOutputChoice.h"

#include <QtGlobal>

namespace ombrix {

bool isWaylandSession(const SessionFacts& facts)
{
    if (!facts.waylandDisplay.isEmpty())
        return true;
    return facts.sessionType.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
}

BuiltOutputs builtOutputs()
{
    return {OMBRIX_WITH_X11 != 0, OMBRIX_WITH_WAYLAND != 0};
}

std::vector<KeyboardOutputKind> keyboardOutputCandidates(const SessionFacts& facts, BuiltOutputs built)
{
    if (isWaylandSession(facts)) {
        if (!built.wayland)
            return {KeyboardOutputKind::None};
        return {KeyboardOutputKind::VirtualKeyboard, KeyboardOutputKind::Portal, KeyboardOutputKind::None};
    }
    if (!built.x11)
        return {KeyboardOutputKind::None};
    return {KeyboardOutputKind::X11};
}

QString outputsLeftOut(const SessionFacts& facts, BuiltOutputs built)
{
    if (isWaylandSession(facts))
        return built.wayland ? QString() : QStringLiteral("this build has no Wayland keyboard output");
    return built.x11 ? QString() : QStringLiteral("this build has no X11 keyboard output");
}

SessionFacts currentSessionFacts()
{
    return {qEnvironmentVariable("XDG_SESSION_TYPE"), qEnvironmentVariable("WAYLAND_DISPLAY"),
            qEnvironmentVariable("DISPLAY")};
}

} // namespace ombrix
