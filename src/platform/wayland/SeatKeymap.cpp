#include "platform/wayland/SeatKeymap.h"

#include "core/UniqueFd.h"
#include "platform/wayland/TypingKeymap.h"
#include "platform/wayland/WaylandConnection.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <memory>
#include <sys/mman.h>

namespace ombrix {

namespace {

// The highest level a keysym-typing desktop reaches with its own modifiers (Shift, AltGr).
constexpr int kHighestReachableLevel = 2;

} // namespace

SeatKeymap::SeatKeymap(wl_seat* seat) : seat_(seat)
{
    static const wl_seat_listener listener = {
        [](void* data, wl_seat*, std::uint32_t capabilities) {
            static_cast<SeatKeymap*>(data)->capabilities(capabilities);
        },
        [](void*, wl_seat*, const char*) {},
    };
    wl_seat_add_listener(seat_, &listener, this);
}

SeatKeymap::~SeatKeymap()
{
    if (keyboard_)
        wl_keyboard_destroy(keyboard_);
}

void SeatKeymap::capabilities(std::uint32_t capabilities)
{
    const bool hasKeyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
    if (hasKeyboard && !keyboard_) {
        keyboard_ = wl_seat_get_keyboard(seat_);
        static const wl_keyboard_listener listener = {
            [](void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
                static_cast<SeatKeymap*>(data)->keymap(format, fd, size);
            },
            [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
            [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
            [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
            [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t group) {
                auto* self = static_cast<SeatKeymap*>(data);
                if (self->group_ != group)
                    self->levelsStale_ = true;
                self->group_ = group;
            },
            [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
        };
        wl_keyboard_add_listener(keyboard_, &listener, this);
    } else if (!hasKeyboard && keyboard_) {
        wl_keyboard_destroy(keyboard_);
        keyboard_ = nullptr;
    }
}

void SeatKeymap::keymap(std::uint32_t format, int fd, std::uint32_t size)
{
    const UniqueFd file(fd);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0)
        return;
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (data == MAP_FAILED)
        return;
    QByteArray text(static_cast<const char*>(data), static_cast<qsizetype>(size));
    munmap(data, size);
    const qsizetype end = text.indexOf('\0');
    if (end >= 0)
        text.truncate(end);
    // The seat shows our own map while we type; only a map of the user's is worth keeping.
    if (!text.isEmpty() && !TypingKeymap::isTypingKeymap(text) && text != text_) {
        text_ = text;
        levelsStale_ = true;
    }
}

bool SeatKeymap::canType(std::uint32_t keysym)
{
    if (text_.isEmpty())
        return true;
    if (levelsStale_) {
        levels_ = keysymLevels(text_, group_);
        levelsStale_ = false;
    }
    const auto found = levels_.find(keysym);
    return found != levels_.end() && found->second <= kHighestReachableLevel;
}

std::unique_ptr<SessionKeymap> SessionKeymap::open()
{
    std::unique_ptr<SessionKeymap> session(new SessionKeymap);
    wl_seat*& seat = session->seat_;
    session->connection_ = WaylandConnection::open(
        [&seat](wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
            if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat)
                seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        });
    if (!session->connection_ || !seat)
        return nullptr;
    session->keymap_ = std::make_unique<SeatKeymap>(seat);
    // Capabilities, then the keymap.
    if (!session->connection_->roundtrip() || !session->connection_->roundtrip())
        return nullptr;
    session->connection_->watchFromEventLoop();
    return session;
}

SessionKeymap::~SessionKeymap()
{
    keymap_.reset();
    if (seat_)
        wl_seat_destroy(seat_);
}

bool SessionKeymap::canType(std::uint32_t keysym)
{
    connection_->dispatchAvailable();
    // A seat may gain its keyboard late (headless GNOME has none until a remote session makes
    // one): ask again for the capabilities, then for the keymap of the new keyboard.
    if (keymap_->text().isEmpty() && connection_->roundtrip())
        connection_->roundtrip();
    return keymap_->canType(keysym);
}

std::unordered_map<std::uint32_t, int> keysymLevels(const QByteArray& keymapText, std::uint32_t group)
{
    std::unordered_map<std::uint32_t, int> levels;
    const std::unique_ptr<xkb_context, void (*)(xkb_context*)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                        xkb_context_unref);
    const std::unique_ptr<xkb_keymap, void (*)(xkb_keymap*)> keymap(
        xkb_keymap_new_from_string(context.get(), keymapText.constData(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                   XKB_KEYMAP_COMPILE_NO_FLAGS),
        xkb_keymap_unref);
    if (!keymap)
        return levels;
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap.get());
    const xkb_keycode_t max = xkb_keymap_max_keycode(keymap.get());
    for (xkb_keycode_t keycode = min; keycode <= max; ++keycode) {
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap.get(), keycode);
        if (layouts == 0)
            continue;
        // A key with fewer groups than the one in use wraps around, as XKB does.
        const xkb_layout_index_t layout = group % layouts;
        const xkb_level_index_t count = xkb_keymap_num_levels_for_key(keymap.get(), keycode, layout);
        for (xkb_level_index_t level = 0; level < count; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap.get(), keycode, layout, level, &syms);
            for (int i = 0; i < n; ++i)
                levels.try_emplace(syms[i], static_cast<int>(level));
        }
    }
    return levels;
}

} // namespace ombrix
