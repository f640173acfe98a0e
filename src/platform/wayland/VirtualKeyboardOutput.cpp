#include "platform/wayland/VirtualKeyboardOutput.h"

#include "core/Console.h"
#include "core/UniqueFd.h"
#include "platform/wayland/SeatKeymap.h"
#include "platform/wayland/TypingKeymap.h"
#include "platform/wayland/WaylandConnection.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace ombrix {

namespace {

constexpr std::uint32_t kSeatVersion = 5;

std::uint32_t timestampMs()
{
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A keymap in a memory file, as the keymap request takes it (with its final NUL).
int keymapFile(const QByteArray& text)
{
    UniqueFd fd(memfd_create("ombrix-keymap", MFD_CLOEXEC));
    if (fd.get() < 0)
        return -1;
    const QByteArray withNul = text + '\0';
    qsizetype written = 0;
    while (written < withNul.size()) {
        const ssize_t n = ::write(fd.get(), withNul.constData() + written, static_cast<size_t>(withNul.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        written += n;
    }
    return fd.release();
}

} // namespace

// The Wayland objects we hold, destroyed before the connection that carries them.
struct VirtualKeyboardOutput::Proxies {
    wl_seat* seat = nullptr;
    std::unique_ptr<SeatKeymap> seatKeymap;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* virtualKeyboard = nullptr;

    ~Proxies()
    {
        if (virtualKeyboard)
            zwp_virtual_keyboard_v1_destroy(virtualKeyboard);
        if (manager)
            zwp_virtual_keyboard_manager_v1_destroy(manager);
        seatKeymap.reset();
        if (seat)
            wl_seat_destroy(seat);
    }
};

std::unique_ptr<VirtualKeyboardOutput> VirtualKeyboardOutput::create(ClipboardWriter clipboard, QString* whyNot)
{
    std::unique_ptr<VirtualKeyboardOutput> output(new VirtualKeyboardOutput(std::move(clipboard)));
    if (!output->connectToCompositor(whyNot))
        return nullptr;
    return output;
}

VirtualKeyboardOutput::VirtualKeyboardOutput(ClipboardWriter clipboard)
    : KeyPlanExecutor(nullptr, std::move(clipboard)), proxies_(std::make_unique<Proxies>())
{
}

VirtualKeyboardOutput::~VirtualKeyboardOutput()
{
    if (proxies_->virtualKeyboard && !connectionLost())
        restoreUserKeymap();
    proxies_.reset();
}

bool VirtualKeyboardOutput::connectToCompositor(QString* whyNot)
{
    const auto fail = [whyNot](const QString& reason) {
        if (whyNot)
            *whyNot = reason;
        return false;
    };
    Proxies& p = *proxies_;
    connection_ = WaylandConnection::open(
        [&p](wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
            if (std::strcmp(interface, wl_seat_interface.name) == 0 && !p.seat) {
                p.seat = static_cast<wl_seat*>(
                    wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, kSeatVersion)));
                p.seatKeymap = std::make_unique<SeatKeymap>(p.seat);
            } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !p.manager) {
                p.manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                    wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
            }
        },
        whyNot);
    if (!connection_)
        return false;
    // The seat's capabilities, then the user's keymap.
    if (!connection_->roundtrip() || !connection_->roundtrip())
        return fail(QStringLiteral("the Wayland compositor closed the connection"));
    if (!p.manager)
        return fail(QStringLiteral("the compositor does not offer the virtual keyboard protocol"));
    if (!p.seat)
        return fail(QStringLiteral("the compositor has no seat"));

    p.virtualKeyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(p.manager, p.seat);
    // The compositor adds the new keyboard to the seat (and may refuse it: an error ends the
    // connection); our keyboard object then learns the keymap the seat gives it.
    if (!connection_->roundtrip() || !connection_->roundtrip())
        return fail(QStringLiteral("the compositor refused a virtual keyboard"));
    // The seat's keyboard must have a keymap before it sends its first key.
    if (!userKeymap().isEmpty())
        restoreUserKeymap();
    if (!connection_->roundtrip())
        return fail(QStringLiteral("the compositor refused the keymap"));
    connection_->watchFromEventLoop();
    return true;
}

const QByteArray& VirtualKeyboardOutput::userKeymap() const
{
    static const QByteArray none;
    return proxies_->seatKeymap ? proxies_->seatKeymap->text() : none;
}

bool VirtualKeyboardOutput::connectionLost()
{
    return !connection_ || connection_->lost();
}

bool VirtualKeyboardOutput::isTrusted()
{
    if (!proxies_->virtualKeyboard)
        return false;
    if (!connectionLost())
        return true;
    if (!reportedLoss_) {
        reportedLoss_ = true;
        consoleLine(QStringLiteral("⚠️ The Wayland compositor closed our virtual keyboard: typing stops until the next start"));
    }
    return false;
}

bool VirtualKeyboardOutput::uploadKeymap(const QByteArray& text)
{
    const UniqueFd file(keymapFile(text));
    if (file.get() < 0)
        return false;
    // The request carries a duplicate of the descriptor; ours closes with `file`.
    zwp_virtual_keyboard_v1_keymap(proxies_->virtualKeyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, file.get(),
                                   static_cast<std::uint32_t>(text.size() + 1));
    return true;
}

void VirtualKeyboardOutput::sendKey(std::uint32_t evdevCode, bool pressed)
{
    zwp_virtual_keyboard_v1_key(proxies_->virtualKeyboard, timestampMs(), evdevCode,
                                pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}

void VirtualKeyboardOutput::sendModifiers(std::uint32_t depressed)
{
    zwp_virtual_keyboard_v1_modifiers(proxies_->virtualKeyboard, depressed, 0, 0, 0);
}

void VirtualKeyboardOutput::restoreUserKeymap()
{
    if (userKeymap().isEmpty())
        return;
    uploadKeymap(userKeymap());
    sendModifiers(0);
    connection_->flush();
}

OutputOutcome VirtualKeyboardOutput::beginRun(std::span<const KeyAction> rest, bool blocking, bool resumed)
{
    (void)rest;
    (void)blocking;
    (void)resumed;
    if (proxies_->virtualKeyboard && connectionLost())
        return OutputOutcome::lost(QStringLiteral("the connection to the Wayland compositor was lost"));
    trustedInRun_ = isTrusted();
    return OutputOutcome::done();
}

OutputOutcome VirtualKeyboardOutput::endRun()
{
    // Keys sent on a connection that broke meanwhile may never have reached the compositor.
    if (proxies_->virtualKeyboard && (!connection_->flush() || connectionLost()))
        return OutputOutcome::lost(QStringLiteral("the connection to the Wayland compositor was lost"));
    return OutputOutcome::done();
}

void VirtualKeyboardOutput::flush()
{
    if (trustedInRun_)
        connection_->flush();
}

OutputOutcome VirtualKeyboardOutput::preparePlan(const KeyPlan& plan, bool blocking)
{
    (void)blocking;
    if (proxies_->virtualKeyboard && connectionLost())
        return OutputOutcome::lost(QStringLiteral("the connection to the Wayland compositor was lost"));
    keymaps_.clear();
    for (KeymapRun& run : splitIntoKeymapRuns(plan))
        if (!run.keymap.isEmpty())
            keymaps_.push_back(std::move(run.keymap));
    keymapInUse_ = -1;
    typed_ = false;
    if (isTrusted())
        connection_->dispatchAvailable();
    return OutputOutcome::done();
}

bool VirtualKeyboardOutput::useKeymapFor(std::uint32_t keysym)
{
    if (keymapInUse_ >= 0 && keymaps_[static_cast<std::size_t>(keymapInUse_)].contains(keysym))
        return true;
    // A plan's keymaps follow each other: the next one that holds the keysym takes over.
    for (std::size_t i = static_cast<std::size_t>(keymapInUse_ + 1); i < keymaps_.size(); ++i) {
        if (!keymaps_[i].contains(keysym))
            continue;
        // The keymap travels on the same connection just before the keys, so the compositor and
        // every client read each key with it.
        if (!uploadKeymap(keymaps_[i].text()))
            return false;
        sendModifiers(0);
        keymapInUse_ = static_cast<int>(i);
        typed_ = true;
        return true;
    }
    return false;
}

KeyPlanExecutor::Step VirtualKeyboardOutput::pressKey(const KeyAction& action)
{
    sendKeyOf(action, true);
    return Step::done();
}

KeyPlanExecutor::Step VirtualKeyboardOutput::releaseKey(const KeyAction& action)
{
    sendKeyOf(action, false);
    return Step::done();
}

void VirtualKeyboardOutput::sendKeyOf(const KeyAction& action, bool down)
{
    if (!trustedInRun_)
        return;
    const std::uint32_t keysym = keysymForAction(action);
    // A keymap changes only at a key press, and a plan's keymaps change only where no key is
    // held, so a release always finds its key in the keymap in use.
    if (down ? !useKeymapFor(keysym) : keymapInUse_ < 0)
        return;
    const std::uint32_t code = keymaps_[static_cast<std::size_t>(keymapInUse_)].evdevCode(keysym);
    if (code == 0)
        return;
    sendKey(code, down);
    if (down)
        heldCodes_.push_back(code);
    else
        std::erase(heldCodes_, code);
    // The compositor takes modifier state from us, not from the keys.
    if (action.key == Key::Command)
        sendModifiers(down ? TypingKeymap::kControlMask : 0);
}

void VirtualKeyboardOutput::endPlan()
{
    // A plan stopped part way lets go of what it still holds.
    if (!heldCodes_.empty() && isTrusted()) {
        for (std::uint32_t code : heldCodes_)
            sendKey(code, false);
        sendModifiers(0);
    }
    heldCodes_.clear();
    keymaps_.clear();
    keymapInUse_ = -1;
    if (!typed_ || !isTrusted())
        return;
    restoreUserKeymap();
    // Waits until the compositor has taken every key, so a lost connection shows at once.
    if (!connection_->flush() || !connection_->roundtrip())
        isTrusted();
}

} // namespace ombrix
