#include "platform/x11/X11KeyboardOutput.h"

#include "platform/x11/X11ConnectionWatch.h"
#include "platform/x11/X11KeyboardOutputJournal.h"
#include "platform/x11/X11KeyboardOutputSpareKeys.h"

#include "core/Console.h"
#include "platform/qt/QtClipboard.h"

#include <QStringList>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>

namespace ombrix {

namespace {

int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

const QString kLostReason = QStringLiteral("the connection to the X display was lost");

} // namespace

// Keeps Xlib's default handler (which ends the process) away while we change the keymap or post
// events: a refused request costs that request only. Errors are collected before leaving, unless
// the trap only sends (a slice of a plan): the server's answers then wait in our connection, which
// nothing reads outside a trap, and the next trap that waits collects them.
class X11ErrorTrap {
public:
    enum class Leave { Sync, Flush };
    explicit X11ErrorTrap(Display* display, Leave leave = Leave::Sync)
        : display_(display), leave_(leave), previous_(XSetErrorHandler(ignoreXError))
    {
    }
    ~X11ErrorTrap()
    {
        if (leave_ == Leave::Sync)
            XSync(display_, False);
        else
            XFlush(display_);
        XSetErrorHandler(previous_);
    }
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

private:
    Display* display_;
    Leave leave_;
    int (*previous_)(Display*, XErrorEvent*);
};

void X11KeyboardOutput::DisplayCloser::operator()(_XDisplay* display) const
{
    XCloseDisplay(display);
}

X11KeyboardOutput::X11KeyboardOutput(MainLoop& loop, double keepBorrowedKeys, ClipboardWriter clipboard)
    : KeyPlanExecutor(&loop, clipboard ? std::move(clipboard) : ClipboardWriter(writeToolkitClipboard)),
      loop_(loop), keepBorrowedKeys_(keepBorrowedKeys)
{
}

X11KeyboardOutput::~X11KeyboardOutput()
{
    runTrap_.reset();
    if (!display_)
        return;
    {
        X11ErrorTrap trap(display_.get());
        if (!lost_)
            releaseHeldKeys();
        spare_.reset(); // gives the borrowed keys back
    }
    forgetConnection(display_.get());
    display_.reset();
}

bool X11KeyboardOutput::isTrusted()
{
    return openDisplay() && !lost_;
}

bool X11KeyboardOutput::openDisplay()
{
    if (display_)
        return true;
    std::unique_ptr<_XDisplay, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display)
        return false;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0, opcode = 0;
    if (!XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor))
        return false;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(display.get(), &opcode, &xkbEventBase_, &errorBase, &major, &minor))
        return false;
    display_ = std::move(display);
    watchConnection(display_.get(), &lost_);
    X11ErrorTrap trap(display_.get());
    // Keymap changes made by others (a new layout loaded) are noticed before the next slice.
    const unsigned long events = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(display_.get(), XkbUseCoreKbd, events, events);
    // Keys a killed run left remapped are given back before the spare ones are counted.
    if (const int restored = X11KeyboardOutputJournal::giveBackLeftovers(display_.get()))
        consoleLine(QStringLiteral("🧹 Gave back %1 keyboard keys left remapped by an earlier run").arg(restored));
    spare_ = std::make_unique<X11KeyboardOutputSpareKeys>(display_.get());
    return true;
}

bool X11KeyboardOutput::readState(KeyboardState& state)
{
    XkbStateRec rec{};
    // One round trip: every event the server sent before it is then in our queue.
    const Status status = XkbGetState(display_.get(), XkbUseCoreKbd, &rec);
    if (lost_ || status != Success)
        return false;
    state.layout = {rec.group, rec.locked_mods};
    state.heldMods = rec.base_mods;
    readEvents();
    return !lost_;
}

void X11KeyboardOutput::readEvents()
{
    while (!lost_ && XPending(display_.get()) > 0) {
        XEvent event;
        XNextEvent(display_.get(), &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            const XMappingEvent& mapping = event.xmapping;
            bool ours = mapping.request == MappingKeyboard;
            for (int k = 0; ours && k < mapping.count; ++k)
                ours = spare_->isSpare(static_cast<unsigned>(mapping.first_keycode + k));
            keymapChanged_ |= !ours;
        } else if (event.type == xkbEventBase_) {
            keymapChanged_ |= !isOwnKeymapChange(&event);
        }
    }
}

// Whether an XKB notification only tells of our own borrowing or giving back of spare keycodes.
bool X11KeyboardOutput::isOwnKeymapChange(const void* event) const
{
    const auto* any = static_cast<const XkbAnyEvent*>(event);
    if (any->xkb_type == XkbNewKeyboardNotify)
        return false;
    if (any->xkb_type != XkbMapNotify)
        return true;
    const auto* map = static_cast<const XkbMapNotifyEvent*>(event);
    if (map->changed & (XkbKeyTypesMask | XkbVirtualModsMask))
        return false;
    const auto within = [this](int first, int count) {
        for (int k = 0; k < count; ++k)
            if (!spare_->isSpare(static_cast<unsigned>(first + k)))
                return false;
        return true;
    };
    return within(map->first_key_sym, map->changed & XkbKeySymsMask ? map->num_key_syms : 0)
           && within(map->first_key_act, map->changed & XkbKeyActionsMask ? map->num_key_acts : 0)
           && within(map->first_key_behavior, map->changed & XkbKeyBehaviorsMask ? map->num_key_behaviors : 0)
           && within(map->first_key_explicit, map->changed & XkbExplicitComponentsMask ? map->num_key_explicit : 0)
           && within(map->first_modmap_key, map->changed & XkbModifierMapMask ? map->num_modmap_keys : 0)
           && within(map->first_vmodmap_key, map->changed & XkbVirtualModMapMask ? map->num_vmodmap_keys : 0);
}

void X11KeyboardOutput::useLayoutOf(const KeyboardState& state)
{
    if (keymapChanged_) {
        keymapChanged_ = false;
        spare_->keymapChanged();
        layout_.invalidate();
    }
    if (layout_.isLoaded() && layout_.state() == state.layout)
        return;
    layout_.load(display_.get(), state.layout, [this](unsigned keycode) { return spare_->isSpare(keycode); });
    if (inPlan_)
        prepareBorrowedKeys();
}

void X11KeyboardOutput::prepareBorrowedKeys()
{
    std::vector<KeySymbol> foreign;
    for (KeySymbol keysym : planKeysyms_)
        if (!layout_.find(keysym))
            foreign.push_back(keysym);
    spare_->prepare(foreign, layout_.hasShiftKey() && !(layout_.state().lockedMods & (ShiftMask | LockMask)));
}

X11KeyboardOutput::KeySymbol X11KeyboardOutput::keysymFor(const KeyAction& action)
{
    switch (action.key) {
    case Key::Return: return XK_Return;
    case Key::Tab: return XK_Tab;
    case Key::Delete: return XK_BackSpace;
    case Key::Escape: return XK_Escape;
    case Key::Command: return XK_Control_L;
    case Key::V: return XK_v;
    case Key::Unicode: break;
    }
    const char32_t c = action.scalar;
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff))
        return c;   // Latin-1 keysyms are the code points themselves
    return 0x01000000 | c;
}

QString X11KeyboardOutput::describeMods(unsigned mods)
{
    static const char* const names[] = {"Shift", "Lock", "Control", "Alt (Mod1)", "Mod2", "Mod3", "Super (Mod4)", "AltGr (Mod5)"};
    QStringList held;
    for (int bit = 0; bit < 8; ++bit)
        if (mods & (1u << bit))
            held << QString::fromLatin1(names[bit]);
    return held.join(QStringLiteral(", "));
}

OutputOutcome X11KeyboardOutput::lostOutcome() const
{
    return OutputOutcome::lost(kLostReason);
}

OutputOutcome X11KeyboardOutput::preparePlan(const KeyPlan& plan, bool blocking)
{
    (void)blocking; // a plan on its own is refused rather than kept waiting
    restoreTimer_.cancel();
    if (lost_)
        return lostOutcome();
    const bool typesKeys = std::any_of(plan.begin(), plan.end(), [](const KeyAction& action) {
        return action.type == KeyAction::Type::KeyDown;
    });
    if (!typesKeys || !openDisplay()) {
        inPlan_ = true;   // a clipboard write needs no display; keys without one are not typed
        return OutputOutcome::done();
    }
    X11ErrorTrap trap(display_.get(), X11ErrorTrap::Leave::Flush);
    KeyboardState state;
    if (!readState(state))
        return lostOutcome();
    const double now = loop_.monotonicNow();
    if (askedFor_ != &plan) {
        askedFor_ = &plan;
        askedAt_ = now;
    }
    if (state.heldMods != 0) {
        // Keys typed now would combine with them into shortcuts: wait for the user to let go.
        if (now - askedAt_ < kHeldModifiersPatience) {
            OutputOutcome wait = OutputOutcome::wait(kHeldModifiersPoll);
            wait.reason = QStringLiteral("modifier keys held on the keyboard");
            return wait;
        }
        askedFor_ = nullptr;
        return OutputOutcome::refused(
            QStringLiteral("modifier keys held on the keyboard (%1)").arg(describeMods(state.heldMods)));
    }
    askedFor_ = nullptr;
    inPlan_ = true;
    planKeysyms_.clear();
    for (const KeyAction& action : plan)
        if (action.type == KeyAction::Type::KeyDown && action.key == Key::Unicode)
            planKeysyms_.push_back(keysymFor(action));
    std::sort(planKeysyms_.begin(), planKeysyms_.end());
    planKeysyms_.erase(std::unique(planKeysyms_.begin(), planKeysyms_.end()), planKeysyms_.end());
    useLayoutOf(state);
    prepareBorrowedKeys();
    return lost_ ? lostOutcome() : OutputOutcome::done();
}

OutputOutcome X11KeyboardOutput::beginRun(std::span<const KeyAction> rest, bool blocking, bool resumed)
{
    if (!resumed)
        heldSince_ = -1;
    if (lost_)
        return lostOutcome();
    const bool needsDisplay = std::any_of(rest.begin(), rest.end(), [](const KeyAction& action) {
        return action.type == KeyAction::Type::KeyDown || action.type == KeyAction::Type::KeyUp;
    });
    // Keys without a display are not typed; clipboard writes still happen.
    if (!needsDisplay || !openDisplay())
        return OutputOutcome::done();
    // A run only sends: it waits for the server once, for the keyboard state.
    runTrap_ = std::make_unique<X11ErrorTrap>(display_.get(), X11ErrorTrap::Leave::Flush);
    KeyboardState state;
    if (!readState(state))
        return lostOutcome();
    if (state.heldMods != 0 && held_.empty()) {
        const double now = loop_.monotonicNow();
        if (heldSince_ < 0)
            heldSince_ = now;
        if (blocking || now - heldSince_ >= kHeldModifiersPatience)
            return OutputOutcome::stopped(
                0, QStringLiteral("modifier keys held on the keyboard (%1)").arg(describeMods(state.heldMods)));
        return OutputOutcome::wait(kHeldModifiersPoll);
    }
    heldSince_ = -1;
    useLayoutOf(state);
    return OutputOutcome::done();
}

OutputOutcome X11KeyboardOutput::endRun()
{
    runTrap_.reset(); // sends every event
    return lost_ ? lostOutcome() : OutputOutcome::done();
}

KeyPlanExecutor::Step X11KeyboardOutput::pressKey(const KeyAction& action)
{
    if (!display_)
        return Step::done();
    const double wait = keyDown(action);
    return wait > 0 ? Step::retry(wait) : Step::done();
}

KeyPlanExecutor::Step X11KeyboardOutput::releaseKey(const KeyAction& action)
{
    if (display_)
        keyUp(action);
    return Step::done();
}

void X11KeyboardOutput::flush()
{
    if (display_)
        XFlush(display_.get());
}

double X11KeyboardOutput::keyDown(const KeyAction& action)
{
    const KeySymbol keysym = keysymFor(action);
    if (held_.count(keysym))
        return 0;
    Pressed pressed;
    // Shortcut keys go down bare, whatever the locks: Control+V stays Control+V under Caps Lock.
    if (action.key == Key::Command || action.key == Key::V)
        pressed.keycode = layout_.plainKeycode(keysym);
    if (pressed.keycode == 0) {
        if (const X11KeyboardOutputLayout::Binding* binding = layout_.find(keysym))
            pressed = {binding->keycode, binding->modifierKeys, false};
    }
    if (pressed.keycode == 0) {
        std::chrono::steady_clock::duration retryAfter{};
        const unsigned keycode = spare_->keycodeFor(keysym, &retryAfter);
        if (keycode == 0)
            return std::max(0.001, std::chrono::duration<double>(retryAfter).count());
        X11KeyboardOutputLayout::Binding binding =
            layout_.borrowedBinding(display_.get(), keycode, keysym, spare_->generation());
        if (!binding.exact) {
            spare_->putCapitalOn(keycode);
            binding = layout_.borrowedBinding(display_.get(), keycode, keysym, spare_->generation());
        }
        pressed = {keycode, binding.modifierKeys, true};
        spare_->pressed(pressed.keycode);
    }
    for (unsigned modifier : pressed.modifierKeys)
        XTestFakeKeyEvent(display_.get(), modifier, True, CurrentTime);
    XTestFakeKeyEvent(display_.get(), pressed.keycode, True, CurrentTime);
    held_[keysym] = std::move(pressed);
    return 0;
}

void X11KeyboardOutput::keyUp(const KeyAction& action)
{
    const auto found = held_.find(keysymFor(action));
    if (found == held_.end())
        return;
    const Pressed pressed = std::move(found->second);
    held_.erase(found);
    XTestFakeKeyEvent(display_.get(), pressed.keycode, False, CurrentTime);
    for (auto it = pressed.modifierKeys.rbegin(); it != pressed.modifierKeys.rend(); ++it)
        XTestFakeKeyEvent(display_.get(), *it, False, CurrentTime);
    if (pressed.borrowed)
        spare_->released(pressed.keycode);
}

void X11KeyboardOutput::endPlan()
{
    inPlan_ = false;
    askedFor_ = nullptr;
    planKeysyms_.clear();
    if (!display_ || lost_)
        return;
    {
        // Waits until the server has taken every event of the plan, collecting its errors.
        X11ErrorTrap trap(display_.get());
        releaseHeldKeys();
    }
    // Kept for the next scans, and given back once the keyboard has been idle for a while.
    if (!lost_ && remappedKeyCount() > 0)
        restoreTimer_ = loop_.oneShot(keepBorrowedKeys_, lifetime_.guard([this] {
            if (lost_ || !spare_)
                return;
            X11ErrorTrap trap(display_.get());
            spare_->giveBackAll();
        }));
}

void X11KeyboardOutput::releaseHeldKeys()
{
    for (const auto& [keysym, pressed] : held_) {
        XTestFakeKeyEvent(display_.get(), pressed.keycode, False, CurrentTime);
        for (auto it = pressed.modifierKeys.rbegin(); it != pressed.modifierKeys.rend(); ++it)
            XTestFakeKeyEvent(display_.get(), *it, False, CurrentTime);
        if (pressed.borrowed)
            spare_->released(pressed.keycode);
    }
    held_.clear();
}

int X11KeyboardOutput::remappedKeyCount() const
{
    return spare_ ? spare_->borrowedCount() : 0;
}

} // namespace ombrix
