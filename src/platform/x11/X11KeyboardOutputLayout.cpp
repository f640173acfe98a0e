/*
 * Works out, from the server's XKB keymap, which keycode and which held level keys give each
 * keysym for one group and set of locked modifiers. load finds at most one Shift, one level-three
 * and one level-five key, tries every mix of them on every key, and fills two tables: bindings_
 * for typing and plain_ for unmodified first-level symbols. borrowedBinding answers the same
 * question for a single borrowed keycode, reading the server again, and caches its answer until
 * the caller's generation number changes. find and plainKeycode only read the tables the last load
 * built.
 */
#include "platform/x11/X11KeyboardOutputLayout.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <bit>
#include <memory>

namespace ombrix {

namespace {

// The description from XkbGetMap is freed whole, so the unique_ptr holders below release it on
// every return path.
struct KeyboardFree {
    void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, 0, True); }
};

// The group a key uses when the keyboard is in `group`, by the key's own rule for groups it lacks.
int effectiveGroup(XkbDescPtr xkb, unsigned keycode, int group)
{
    // Callers skip keys with no groups, so groups is at least one here and the modulo below never
    // divides by zero.
    const int groups = XkbKeyNumGroups(xkb, keycode);
    if (group < groups)
        return group;
    const unsigned info = XkbKeyGroupInfo(xkb, keycode);
    // With a key of two groups and the keyboard in group 3: clamping gives 1, redirecting to group
    // N gives N when N is below 2 and 0 otherwise, and wrapping gives 3 % 2 = 1.
    switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
        return groups - 1;
    case XkbRedirectIntoRange: {
        const int redirected = XkbOutOfRangeGroupNumber(info);
        return redirected < groups ? redirected : 0;
    }
    default:
        return group % groups;
    }
}

// The keysym a client reads for a press of keycode with these modifiers active, as the X library
// and xkbcommon compute it: the key type picks the level, and a Lock the type does not use
// upper-cases the result.
KeySym keysymFor(XkbDescPtr xkb, unsigned keycode, int group, unsigned mods)
{
    const XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, group);
    int level = 0;
    unsigned preserve = 0;
    // Only the modifiers the key type looks at count; the first active map entry whose mask equals
    // them picks the level, and when none matches the level stays 0.
    const unsigned relevant = mods & type->mods.mask;
    for (int i = 0; i < type->map_count; ++i) {
        const XkbKTMapEntryRec& entry = type->map[i];
        if (entry.active && entry.mods.mask == relevant) {
            level = entry.level;
            if (type->preserve)
                preserve = type->preserve[i].mask;
            break;
        }
    }
    // A level the key's group row does not reach has no symbol, so such a mix of modifiers is
    // treated as giving nothing.
    if (level >= XkbKeyGroupWidth(xkb, keycode, group))
        return NoSymbol;
    KeySym sym = XkbKeySymEntry(xkb, keycode, level, group);
    // Modifiers the entry preserves are not consumed. If Lock is active and not consumed, the
    // symbol is upper-cased, so on a type that ignores Lock, a with Caps Lock reads as A.
    const unsigned consumed = type->mods.mask & ~preserve;
    if (sym != NoSymbol && (mods & LockMask) && !(consumed & LockMask)) {
        KeySym lower = 0, upper = 0;
        XConvertCase(sym, &lower, &upper);
        sym = upper;
    }
    return sym;
}

} // namespace

void X11KeyboardOutputLayout::load(Display* display, const State& state,
                                   const std::function<bool(unsigned)>& isBorrowed)
{
    // Everything is reset and marked loaded before the read, so a failed XkbGetMap leaves empty
    // tables and find answers null for every keysym.
    bindings_.clear();
    plain_.clear();
    borrowed_.clear();
    shiftKeycode_ = 0;
    shiftMask_ = 0;
    state_ = state;
    loaded_ = true;
    std::unique_ptr<XkbDescRec, KeyboardFree> xkb(
        XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
    if (!xkb || !xkb->map)
        return;

    // Modifier keys that select levels and do nothing else: a Shift key, a level-three and a
    // level-five key, each with the real modifier it sets.
    struct LevelKey {
        unsigned keycode = 0;
        unsigned mask = 0;
    };
    LevelKey shift, level3, level5;
    // Only keys whose modifier map sets exactly one real modifier qualify, and the lowest such
    // keycode fills each slot; Shift must set ShiftMask, and the level keys must set none of
    // Shift, Lock or Control.
    for (unsigned keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
        if (XkbKeyNumGroups(xkb.get(), keycode) == 0 || isBorrowed(keycode))
            continue;
        const KeySym first = XkbKeySymEntry(xkb.get(), keycode, 0, 0);
        const unsigned mods = xkb->map->modmap[keycode];
        if (std::popcount(mods) != 1)
            continue;
        LevelKey* slot = nullptr;
        if ((first == XK_Shift_L || first == XK_Shift_R) && mods == ShiftMask)
            slot = &shift;
        else if (first == XK_ISO_Level3_Shift && !(mods & (ShiftMask | LockMask | ControlMask)))
            slot = &level3;
        else if (first == XK_ISO_Level5_Shift && !(mods & (ShiftMask | LockMask | ControlMask)))
            slot = &level5;
        if (slot && slot->keycode == 0)
            *slot = {keycode, mods};
    }
    shiftKeycode_ = shift.keycode;
    shiftMask_ = shift.mask;
    // Level keys go down before Shift: a level key pressed with Shift held may do something else.
    const LevelKey order[] = {level3, level5, shift};
    std::vector<std::pair<unsigned, std::vector<unsigned>>> combinations; // modifiers, keys to hold
    // Bit i of subset takes order[i], and a subset naming a key that was not found is dropped;
    // with no level-five key only four remain: none, level three, Shift, and level three with
    // Shift.
    for (unsigned subset = 0; subset < 8; ++subset) {
        unsigned mask = 0;
        std::vector<unsigned> keys;
        bool possible = true;
        for (int i = 0; i < 3; ++i) {
            if (!(subset & (1u << i)))
                continue;
            if (order[i].keycode == 0)
                possible = false;
            mask |= order[i].mask;
            keys.push_back(order[i].keycode);
        }
        if (possible)
            combinations.emplace_back(mask, std::move(keys));
    }
    // Fewest modifier keys first, so a symbol on its own key wins over the same one reached with Shift.
    std::stable_sort(combinations.begin(), combinations.end(),
                     [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });

    // try_emplace keeps the first binding found, so after the sort a keysym goes to the mix with
    // fewest keys, then to the lowest keycode.
    for (const auto& [mask, keys] : combinations) {
        for (unsigned keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
            if (XkbKeyNumGroups(xkb.get(), keycode) == 0 || isBorrowed(keycode))
                continue;
            const int group = effectiveGroup(xkb.get(), keycode, state.group);
            // The locked modifiers are added to each press, so a level that Caps Lock changes
            // yields a different keysym and is not recorded under the one it holds without locks.
            const KeySym sym = keysymFor(xkb.get(), keycode, group, mask | state.lockedMods);
            if (sym != NoSymbol)
                bindings_.try_emplace(sym, Binding{keycode, keys, true});
            // Only the empty mix fills plain_, using the first level of the effective group and
            // ignoring locks; the lowest keycode wins.
            if (keys.empty()) {
                const KeySym first = XkbKeySymEntry(xkb.get(), keycode, 0, group);
                if (first != NoSymbol)
                    plain_.try_emplace(first, keycode);
            }
        }
    }
}

X11KeyboardOutputLayout::Binding X11KeyboardOutputLayout::borrowedBinding(Display* display, unsigned keycode,
                                                                         unsigned long keysym, std::uint64_t generation)
{
    // A new generation means the borrowed keys changed, so every cached answer is dropped.
    if (generation != borrowedGeneration_) {
        borrowed_.clear();
        borrowedGeneration_ = generation;
    }
    const auto key = std::make_pair(keycode, keysym);
    if (const auto found = borrowed_.find(key); found != borrowed_.end())
        return found->second;
    // By default the key is pressed alone and marked inexact. That answer is cached too, and so is
    // a miss, until the generation changes.
    Binding binding{keycode, {}, false};
    std::unique_ptr<XkbDescRec, KeyboardFree> xkb(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (xkb && xkb->map && keycode >= xkb->min_key_code && keycode <= xkb->max_key_code
        && XkbKeyNumGroups(xkb.get(), keycode) > 0) {
        const int group = effectiveGroup(xkb.get(), keycode, state_.group);
        // The plain level under the current locks is tried first; only when it fails is Shift
        // added, and then only if a Shift key was found.
        if (keysymFor(xkb.get(), keycode, group, state_.lockedMods) == keysym) {
            binding.exact = true;
        } else if (shiftKeycode_ != 0 && keysymFor(xkb.get(), keycode, group, state_.lockedMods | shiftMask_) == keysym) {
            binding.modifierKeys = {shiftKeycode_};
            binding.exact = true;
        }
    }
    borrowed_.emplace(key, binding);
    return binding;
}

// The pointer points into bindings_ and is valid only until the next load.
const X11KeyboardOutputLayout::Binding* X11KeyboardOutputLayout::find(unsigned long keysym) const
{
    const auto found = bindings_.find(keysym);
    return found == bindings_.end() ? nullptr : &found->second;
}

unsigned X11KeyboardOutputLayout::plainKeycode(unsigned long keysym) const
{
    const auto found = plain_.find(keysym);
    return found == plain_.end() ? 0 : found->second;
}

} // namespace ombrix
