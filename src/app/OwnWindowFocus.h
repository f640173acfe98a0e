#pragma once

#include "platform/KeyboardFocusProbe.h"

#include <QString>

#include <optional>

class QWidget;

namespace ombrix {

// Tells whether keys typed now would land in one of the monitor's own windows (settings window,
// image window, alerts and questions, menus), so that a scan is never typed or pasted into them.
class OwnWindowFocus {
public:
    // What is known at one moment about where keys would go.
    struct Facts {
        QString openMenu;     // the monitor's menu that is open (it takes every key), or empty
        QString activeWindow; // the monitor's window the toolkit says is active, or empty
        // The display server's own answer, where it gives one: the receiver and, when it is one of
        // the monitor's windows, that window's description.
        std::optional<KeyboardFocusProbe::Receiver> server;
        QString serverWindow;
    };

    // probe may be null (no display server answer: the toolkit's focus decides); it outlives this.
    // windowsOnScreen false: the toolkit draws off any screen (offscreen platform), so none of our
    // windows can receive a key, whatever focus the toolkit pretends.
    explicit OwnWindowFocus(const KeyboardFocusProbe* probe = nullptr, bool windowsOnScreen = true)
        : probe_(probe), windowsOnScreen_(windowsOnScreen)
    {
    }

    // Empty when a scan may be typed now; otherwise why not, for the log.
    QString typingRefusal() const;

    // The decision alone: the display server, where it answers, knows where keys go; an open menu
    // of ours takes them whatever the focus says.
    static QString refusalFor(const Facts& facts);
    // How a window of the monitor is named in a reason.
    static QString describe(const QWidget& window);

private:
    Facts currentFacts() const;

    const KeyboardFocusProbe* probe_;
    bool windowsOnScreen_;
};

} // namespace ombrix
