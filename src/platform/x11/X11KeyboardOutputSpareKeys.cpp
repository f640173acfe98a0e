/*
 * Lends keycodes that carry no symbols to characters the layout lacks, and gives their old symbols
 * back afterwards. When no keycode is empty, it lends the last keycode instead. Each slot tracks
 * its keycode, the keysym put on it, an optional second keysym, whether it is held, and its last
 * press and use. Before each remap it rewrites the journal, so another run can undo the change
 * after a crash. prepare and keycodeFor reuse a slot only when it is not held and its last press
 * is at least kMinimumReuseAge old. generation_ rises with every change of mapping. keymapChanged
 * reconciles the slots with what the server now holds.
 */
#include "platform/x11/X11KeyboardOutputSpareKeys.h"

#include "platform/x11/X11KeyboardOutputJournal.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

namespace ombrix {

namespace {

// The whole core keymap: symbols per keycode and the symbols themselves.
struct CoreKeymap {
    int minKeycode = 0, maxKeycode = 0, perKeycode = 0;
    KeySym* map = nullptr;

    // All keycodes are fetched in one request; map stays null when that fails, and callers check
    // it before using symbols.
    explicit CoreKeymap(Display* display)
    {
        XDisplayKeycodes(display, &minKeycode, &maxKeycode);
        map = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
    }
    ~CoreKeymap()
    {
        if (map)
            XFree(map);
    }
    CoreKeymap(const CoreKeymap&) = delete;
    CoreKeymap& operator=(const CoreKeymap&) = delete;

    std::vector<unsigned long> symbols(int keycode) const
    {
        // The reply is a flat table with perKeycode symbols per keycode, starting at minKeycode.
        const KeySym* syms = map + (keycode - minKeycode) * perKeycode;
        return {syms, syms + perKeycode};
    }
    bool isEmpty(int keycode) const
    {
        const auto syms = symbols(keycode);
        return std::all_of(syms.begin(), syms.end(), [](unsigned long s) { return s == NoSymbol; });
    }
};

} // namespace

X11KeyboardOutputSpareKeys::X11KeyboardOutputSpareKeys(Display* display)
    : display_(display), journal_(std::make_unique<X11KeyboardOutputJournal>(display))
{
    findSpareKeycodes();
}

X11KeyboardOutputSpareKeys::~X11KeyboardOutputSpareKeys()
{
    // With nothing borrowed there is no wait and nothing to restore.
    if (borrowedCount() == 0)
        return;
    // At the end of the program: the last presses are given a busy client's time to be read first.
    XSync(display_, False);
    Clock::time_point lastPress{};
    // Clearing held lets giveBackAll restore every slot. The sleep lasts until the newest press on
    // a borrowed slot is kMinimumReuseAge old, and sleep_until on a past time returns at once.
    for (Slot& slot : slots_) {
        slot.held = false;
        if (slot.keysym != 0)
            lastPress = std::max(lastPress, slot.lastPress);
    }
    std::this_thread::sleep_until(lastPress + kMinimumReuseAge);
    giveBackAll();
}

void X11KeyboardOutputSpareKeys::findSpareKeycodes()
{
    const CoreKeymap keymap(display_);
    if (!keymap.map)
        return;
    // Empty keycodes become slots, and their all-NoSymbol rows are kept to write back later. The
    // slotOf check stops a second call, from keymapChanged, from adding a duplicate slot.
    for (int keycode = keymap.minKeycode; keycode <= keymap.maxKeycode; ++keycode)
        if (keymap.isEmpty(keycode) && !slotOf(static_cast<unsigned>(keycode)))
            slots_.push_back({static_cast<unsigned>(keycode), keymap.symbols(keycode)});
    if (slots_.empty()) {
        // A full keymap: borrow the last keycode and give its symbols back afterwards.
        slots_.push_back({static_cast<unsigned>(keymap.maxKeycode), keymap.symbols(keymap.maxKeycode)});
    }
}

X11KeyboardOutputSpareKeys::Slot* X11KeyboardOutputSpareKeys::slotOf(unsigned keycode)
{
    const auto found =
        std::find_if(slots_.begin(), slots_.end(), [keycode](const Slot& slot) { return slot.keycode == keycode; });
    return found == slots_.end() ? nullptr : &*found;
}

bool X11KeyboardOutputSpareKeys::isSpare(unsigned keycode) const
{
    return std::any_of(slots_.begin(), slots_.end(), [keycode](const Slot& slot) { return slot.keycode == keycode; });
}

bool X11KeyboardOutputSpareKeys::isBorrowed(unsigned keycode) const
{
    return std::any_of(slots_.begin(), slots_.end(),
                       [keycode](const Slot& slot) { return slot.keycode == keycode && slot.keysym != 0; });
}

int X11KeyboardOutputSpareKeys::borrowedCount() const
{
    return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.keysym != 0; }));
}

void X11KeyboardOutputSpareKeys::writeJournal()
{
    std::vector<X11KeyboardOutputJournal::Entry> entries;
    for (const Slot& slot : slots_)
        if (slot.keysym != 0)
            entries.push_back({slot.keycode, slot.keysym, slot.original});
    journal_->write(entries);
}

void X11KeyboardOutputSpareKeys::remap(Slot& slot, unsigned long keysym, unsigned long second, bool withCapital)
{
    // second is stored as 0 when the capital is used, so keymapChanged compares only the first
    // level for such a slot.
    slot.keysym = keysym;
    slot.second = withCapital ? 0 : second;
    slot.withCapital = withCapital;
    // Without a second keysym both levels carry the same one, so a press with Shift still gives
    // it.
    KeySym syms[2] = {keysym, second != 0 ? second : keysym};
    if (withCapital) {
        // XConvertCase writes the lower-case form into syms[0], so syms[0] is set back to keysym;
        // for é this leaves é on level one and É on level two.
        XConvertCase(keysym, &syms[0], &syms[1]);
        syms[0] = keysym;
    }
    XChangeKeyboardMapping(display_, static_cast<int>(slot.keycode), 2, syms, 1);
    // Every mapping change raises the generation, so anything cached under the old number is read
    // again.
    ++generation_;
}

void X11KeyboardOutputSpareKeys::putCapitalOn(unsigned keycode)
{
    Slot* slot = slotOf(keycode);
    // Only a slot holding a single character, with no capital on it yet, gets one; putting a
    // capital on a paired slot would overwrite its second character.
    if (!slot || slot->keysym == 0 || slot->withCapital || slot->second != 0)
        return;
    remap(*slot, slot->keysym, 0, true);
}

void X11KeyboardOutputSpareKeys::prepare(const std::vector<unsigned long>& keysyms, bool twoPerKey)
{
    std::vector<unsigned long> missing;
    std::unordered_set<unsigned> kept;
    // A keysym already on a slot keeps that slot out of the candidates, and duplicate keysyms are
    // counted once.
    for (unsigned long keysym : keysyms) {
        const auto on = std::find_if(slots_.begin(), slots_.end(), [keysym](const Slot& s) { return s.carries(keysym); });
        if (on != slots_.end())
            kept.insert(on->keycode);
        else if (std::find(missing.begin(), missing.end(), keysym) == missing.end())
            missing.push_back(keysym);
    }
    if (missing.empty())
        return;
    // Free keycodes first, then the least recently used whose last press is old enough.
    std::vector<Slot*> candidates;
    const auto now = Clock::now();
    // A candidate is not held, carries none of the plan's keysyms, and is either free or has a
    // last press at least kMinimumReuseAge old.
    for (Slot& slot : slots_)
        if (!slot.held && !kept.count(slot.keycode) && (slot.keysym == 0 || now - slot.lastPress >= kMinimumReuseAge))
            candidates.push_back(&slot);
    std::stable_sort(candidates.begin(), candidates.end(), [](const Slot* a, const Slot* b) {
        return (a->keysym != 0) != (b->keysym != 0) ? a->keysym == 0 : a->lastUse < b->lastUse;
    });
    // Two characters a key (the second with Shift) when the locks leave both levels reachable.
    const std::size_t perKey = twoPerKey && missing.size() > candidates.size() ? 2 : 1;
    const std::size_t count = std::min((missing.size() + perKey - 1) / perKey, candidates.size());
    if (count == 0)
        return;
    // Past the end, at gives 0, so the last slot of an odd split gets no second keysym.
    const auto at = [&missing](std::size_t i) { return i < missing.size() ? missing[i] : 0; };
    for (std::size_t i = 0; i < count; ++i)
        candidates[i]->keysym = at(i * perKey);
    // Written down before the change, so a run killed right after it still leaves a record.
    writeJournal();
    // The keysyms were set before writeJournal, so the record names every key about to change.
    for (std::size_t i = 0; i < count; ++i) {
        remap(*candidates[i], at(i * perKey), perKey == 2 ? at(i * perKey + 1) : 0, false);
        candidates[i]->lastUse = ++useCounter_;
    }
    XFlush(display_);
}

unsigned X11KeyboardOutputSpareKeys::keycodeFor(unsigned long keysym, Clock::duration* retryAfter)
{
    Slot* chosen = nullptr;
    // A slot that already carries the keysym is returned at once, even while held. Otherwise the
    // best slot that is not held wins: a free one first, then the one with the lowest lastUse.
    for (Slot& slot : slots_) {
        if (slot.carries(keysym)) {
            chosen = &slot;
            break;
        }
        if (!slot.held && (!chosen || (slot.keysym == 0) > (chosen->keysym == 0)
                           || ((slot.keysym == 0) == (chosen->keysym == 0) && slot.lastUse < chosen->lastUse)))
            chosen = &slot;
    }
    // Every slot is held, so the caller retries after a full reuse age.
    if (!chosen) {
        *retryAfter = kMinimumReuseAge;
        return 0;
    }
    if (!chosen->carries(keysym)) {
        if (chosen->keysym != 0) {
            // The age counts from the moment the server handled the press.
            XSync(display_, False);
            // Clients read a keycode with the keymap of the moment they handle the press, so a keycode
            // changes meaning only once its last press is old enough for a busy client to have handled it.
            const auto age = Clock::now() - chosen->lastPress;
            if (age < kMinimumReuseAge) {
                *retryAfter = kMinimumReuseAge - age;
                return 0;
            }
        }
        // As in prepare, the journal is written before the server's mapping changes.
        chosen->keysym = keysym;
        writeJournal();
        remap(*chosen, keysym, 0, false);
    }
    chosen->lastUse = ++useCounter_;
    return chosen->keycode;
}

void X11KeyboardOutputSpareKeys::pressed(unsigned keycode)
{
    // Both press and release stamp lastPress, so a keycode's age counts from its last event either
    // way.
    if (Slot* slot = slotOf(keycode)) {
        slot->held = true;
        slot->lastPress = Clock::now();
    }
}

void X11KeyboardOutputSpareKeys::released(unsigned keycode)
{
    if (Slot* slot = slotOf(keycode)) {
        slot->held = false;
        slot->lastPress = Clock::now();
    }
}

void X11KeyboardOutputSpareKeys::giveBackAll()
{
    if (borrowedCount() == 0)
        return;
    // Held slots keep their character and, through the writeJournal below, stay in the record.
    for (Slot& slot : slots_) {
        if (slot.keysym == 0 || slot.held)
            continue;
        std::vector<KeySym> syms(slot.original.begin(), slot.original.end());
        XChangeKeyboardMapping(display_, static_cast<int>(slot.keycode), static_cast<int>(syms.size()), syms.data(), 1);
        slot.keysym = 0;
        slot.second = 0;
    }
    ++generation_;
    writeJournal();
    XFlush(display_);
}

void X11KeyboardOutputSpareKeys::keymapChanged()
{
    const CoreKeymap keymap(display_);
    if (!keymap.map)
        return;
    std::vector<Slot> still;
    for (Slot& slot : slots_) {
        if (static_cast<int>(slot.keycode) < keymap.minKeycode || static_cast<int>(slot.keycode) > keymap.maxKeycode)
            continue;
        const auto now = keymap.symbols(static_cast<int>(slot.keycode));
        // A slot is still ours only when the server's first symbol, and the recorded second when
        // there is one, match what was put there.
        const bool ours = slot.keysym != 0 && !now.empty() && now[0] == slot.keysym
                          && (slot.second == 0 || (now.size() >= 2 && now[1] == slot.second));
        slot.withCapital = ours && slot.withCapital;
        // A slot that is ours or held stays as it is. A slot whose keycode is now empty becomes
        // free, with the new empty row as its original. Any other slot is dropped, since its
        // keycode now carries someone else's symbols.
        if (ours || slot.held) {
            still.push_back(slot);
        } else if (keymap.isEmpty(static_cast<int>(slot.keycode))) {
            slot.keysym = 0;
            slot.second = 0;
            slot.original = now;
            still.push_back(slot);
        }
    }
    slots_ = std::move(still);
    ++generation_;
    // Keycodes the change left empty join as new slots, and the journal is then rewritten to match
    // the reconciled slots.
    findSpareKeycodes();
    writeJournal();
}

} // namespace ombrix
