#pragma once

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <unordered_map>

struct wl_keyboard;
struct wl_seat;

namespace ombrix {

// Follows the keymap the compositor gives the seat's keyboard (the user's layout) and the layout
// group in use. Keymaps of our own typing runs are told apart by their name and ignored.
class SeatKeymap {
public:
    // Takes the seat's events from now on; the seat must outlive this object.
    explicit SeatKeymap(wl_seat* seat);
    ~SeatKeymap();
    SeatKeymap(const SeatKeymap&) = delete;
    SeatKeymap& operator=(const SeatKeymap&) = delete;

    // The user's keymap in XKB text form; empty until the compositor sent one.
    const QByteArray& text() const { return text_; }
    std::uint32_t group() const { return group_; }
    // Whether a desktop that types keysyms with the user's layout types this one right (see
    // keysymLevels); true while no keymap is known.
    bool canType(std::uint32_t keysym);

private:
    void capabilities(std::uint32_t capabilities);
    void keymap(std::uint32_t format, int fd, std::uint32_t size);

    wl_seat* seat_;
    wl_keyboard* keyboard_ = nullptr;
    QByteArray text_;
    std::uint32_t group_ = 0;
    std::unordered_map<std::uint32_t, int> levels_;
    bool levelsStale_ = true;
};

class WaylandConnection;

// The user's layout on a connection of its own: for outputs that do not talk Wayland themselves
// (the RemoteDesktop portal) but must know what the desktop can type.
class SessionKeymap {
public:
    // Null when no compositor answers or it has no seat.
    static std::unique_ptr<SessionKeymap> open();
    ~SessionKeymap();
    SessionKeymap(const SessionKeymap&) = delete;
    SessionKeymap& operator=(const SessionKeymap&) = delete;

    // The same question as SeatKeymap::canType, after the compositor's latest news.
    bool canType(std::uint32_t keysym);

private:
    SessionKeymap() = default;

    std::unique_ptr<WaylandConnection> connection_;
    wl_seat* seat_ = nullptr;
    std::unique_ptr<SeatKeymap> keymap_;
};

// For each keysym of a keymap's group, the level of the first key that has it, keys taken by
// keycode upwards and levels upwards: the key a desktop that types keysyms by looking them up in
// the layout (GNOME's Mutter) presses. Such a desktop adds Shift or AltGr for levels 1 and 2 (from
// 0), and cannot reach the levels above.
std::unordered_map<std::uint32_t, int> keysymLevels(const QByteArray& keymapText, std::uint32_t group);

} // namespace ombrix
