#include "platform/x11/X11KeyboardOutputJournal.h"

#include <QByteArray>
#include <QUuid>

#include <X11/Xatom.h>
#include <X11/Xlib.h>


namespace ombrix {

namespace {

// A root window property holding one output's remapped keys, and the selection the output owns
// while it lives; both names end with the same token, unique to the output.
constexpr char kJournalPrefix[] = "_OMBRIX_REMAPPED_KEYS_";
constexpr char kOwnerPrefix[] = "_OMBRIX_KEYBOARD_OUTPUT_";

// Whether the output that wrote the record with this token is still running.
bool ownerAlive(Display* display, const QByteArray& token)
{
    const Atom selection = XInternAtom(display, (QByteArray(kOwnerPrefix) + token).constData(), True);
    return selection != None && XGetSelectionOwner(display, selection) != None;
}

// Gives back the keys of one record (32-bit values: keycode, keysym put on it, the number of its
// own symbols, those symbols); returns how many.
int giveBack(Display* display, const long* values, unsigned long count)
{
    int restored = 0;
    for (unsigned long at = 0; at + 3 <= count;) {
        const auto keycode = static_cast<KeyCode>(values[at]);
        const auto keysym = static_cast<KeySym>(values[at + 1]);
        const auto originalCount = static_cast<unsigned long>(values[at + 2]);
        if (originalCount == 0 || at + 3 + originalCount > count)
            break;
        std::vector<KeySym> original(values + at + 3, values + at + 3 + originalCount);
        at += 3 + originalCount;
        int per = 0;
        KeySym* current = XGetKeyboardMapping(display, keycode, 1, &per);
        const bool ours = current && per >= 1 && current[0] == keysym;
        if (current)
            XFree(current);
        if (ours) {
            XChangeKeyboardMapping(display, keycode, static_cast<int>(original.size()), original.data(), 1);
            ++restored;
        }
    }
    return restored;
}

} // namespace

X11KeyboardOutputJournal::X11KeyboardOutputJournal(Display* display) : display_(display)
{
    // An unmapped window that the server destroys when our connection ends, and with it our
    // ownership of the selection.
    markerWindow_ = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                  0, nullptr);
    const QByteArray token = QUuid::createUuid().toByteArray(QUuid::Id128);
    atom_ = XInternAtom(display, (QByteArray(kJournalPrefix) + token).constData(), False);
    const Atom selection = XInternAtom(display, (QByteArray(kOwnerPrefix) + token).constData(), False);
    XSetSelectionOwner(display, selection, markerWindow_, CurrentTime);
}

X11KeyboardOutputJournal::~X11KeyboardOutputJournal()
{
    XDeleteProperty(display_, DefaultRootWindow(display_), atom_);
    XDestroyWindow(display_, markerWindow_);
}

void X11KeyboardOutputJournal::write(const std::vector<Entry>& entries)
{
    const Window root = DefaultRootWindow(display_);
    if (entries.empty()) {
        XDeleteProperty(display_, root, atom_);
        return;
    }
    std::vector<long> values;
    for (const Entry& entry : entries) {
        values.push_back(static_cast<long>(entry.keycode));
        values.push_back(static_cast<long>(entry.keysym));
        values.push_back(static_cast<long>(entry.original.size()));
        for (unsigned long symbol : entry.original)
            values.push_back(static_cast<long>(symbol));
    }
    XChangeProperty(display_, root, atom_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

int X11KeyboardOutputJournal::giveBackLeftovers(Display* display)
{
    const Window root = DefaultRootWindow(display);
    int propertyCount = 0;
    Atom* properties = XListProperties(display, root, &propertyCount);
    int restored = 0;
    for (int i = 0; i < propertyCount; ++i) {
        char* name = XGetAtomName(display, properties[i]);
        const QByteArray atomName = name ? QByteArray(name) : QByteArray();
        if (name)
            XFree(name);
        if (!atomName.startsWith(kJournalPrefix))
            continue;
        if (ownerAlive(display, atomName.mid(static_cast<qsizetype>(sizeof kJournalPrefix - 1))))
            continue; // a live output's keys are its own to give back
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Read and delete in one request: two outputs starting together give back each key once.
        if (XGetWindowProperty(display, root, properties[i], 0, 1 << 16, True, XA_CARDINAL, &type, &format, &count,
                               &after, &data) != Success)
            continue;
        if (format == 32 && data)
            restored += giveBack(display, reinterpret_cast<const long*>(data), count);
        if (data)
            XFree(data);
    }
    if (properties)
        XFree(properties);
    return restored;
}

} // namespace ombrix
