#include "platform/x11/X11KeyboardFocusProbe.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace ombrix {

namespace {

// The server's pointer root focus (keys go to the window under the pointer).
constexpr xcb_window_t kPointerRoot = 1;
// Windows nest only a few levels deep; a bound keeps a broken tree from looping.
constexpr int kMaxDepth = 64;

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> owned(Reply* reply)
{
    return ReplyPtr<Reply>(reply, &std::free);
}

// The deepest window under the pointer inside `window`, or `window` itself when the pointer is
// not over one of its children.
xcb_window_t deepestUnderPointer(xcb_connection_t* c, xcb_window_t window)
{
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        auto reply = owned(xcb_query_pointer_reply(c, xcb_query_pointer(c, window), nullptr));
        if (!reply || !reply->same_screen || reply->child == XCB_WINDOW_NONE)
            return window;
        window = reply->child;
    }
    return window;
}

} // namespace

std::unique_ptr<X11KeyboardFocusProbe> X11KeyboardFocusProbe::create()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return nullptr;
    return std::unique_ptr<X11KeyboardFocusProbe>(new X11KeyboardFocusProbe(x11->connection()));
}

KeyboardFocusProbe::Answer X11KeyboardFocusProbe::receiverOfKeys(const QList<quintptr>& ownWindows) const
{
    auto* c = static_cast<xcb_connection_t*>(connection_);
    auto focus = owned(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus)
        return {};
    if (focus->focus == XCB_WINDOW_NONE)
        return {Receiver::NoWindow, -1};

    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen)
        return {};
    const xcb_window_t root = screen->root;
    // A key goes to the focus window, or to the window under the pointer when that lies inside
    // the focus window (the root, for a focus that follows the pointer).
    const xcb_window_t focusWindow = focus->focus == kPointerRoot ? root : focus->focus;
    xcb_window_t window = deepestUnderPointer(c, focusWindow);
    if (window == root)
        return {Receiver::NoWindow, -1};

    for (int depth = 0; depth < kMaxDepth && window != XCB_WINDOW_NONE && window != root; ++depth) {
        const qsizetype index = ownWindows.indexOf(quintptr(window));
        if (index >= 0)
            return {Receiver::OwnWindow, index};
        auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree)
            return {};
        window = tree->parent;
    }
    return {Receiver::OtherWindow, -1};
}

} // namespace ombrix
