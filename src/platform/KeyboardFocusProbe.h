#pragma once

#include <QList>
#include <QtGlobal>

#include <memory>

namespace ombrix {

// Asks the display server where keys typed now would arrive: in one of the given windows, in
// another program's window, or nowhere. Only a server that routes keys itself can answer (X11);
// elsewhere the toolkit's own focus is the answer.
class KeyboardFocusProbe {
public:
    enum class Receiver { Unknown, OwnWindow, OtherWindow, NoWindow };
    struct Answer {
        Receiver receiver = Receiver::Unknown;
        qsizetype window = -1; // index into ownWindows when receiver is OwnWindow
    };

    virtual ~KeyboardFocusProbe() = default;

    // ownWindows: the native ids of the program's shown windows.
    virtual Answer receiverOfKeys(const QList<quintptr>& ownWindows) const = 0;
};

// The session's probe: the X server's where the program runs on X11, else null (the toolkit's
// focus answers).
std::unique_ptr<KeyboardFocusProbe> createKeyboardFocusProbe();

} // namespace ombrix
