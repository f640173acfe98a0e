#pragma once

#include <vector>

struct _XDisplay;

namespace ombrix {

// The record of the keys one keyboard output has remapped, kept in the X server itself (a root
// window property), so that it outlives the process. The output also owns a selection named like
// its record; the server drops that ownership when the output's connection ends, whatever the way
// the process ends: a record whose selection has no owner belongs to a run that could not give
// its keys back. (Window ids are reused by later clients; selection names, made unique, are not.)
class X11KeyboardOutputJournal {
public:
    // A remapped key: the keysym put on it and the symbols it had before.
    struct Entry {
        unsigned keycode = 0;
        unsigned long keysym = 0;
        std::vector<unsigned long> original;
    };

    explicit X11KeyboardOutputJournal(_XDisplay* display);
    ~X11KeyboardOutputJournal();
    X11KeyboardOutputJournal(const X11KeyboardOutputJournal&) = delete;
    X11KeyboardOutputJournal& operator=(const X11KeyboardOutputJournal&) = delete;

    // Replaces the record with these keys (none: the record goes).
    void write(const std::vector<Entry>& entries);

    // Gives back the keys recorded by outputs that are gone, where they still carry what was put
    // on them (someone may have changed them since), and drops those records. Returns how many.
    static int giveBackLeftovers(_XDisplay* display);

private:
    _XDisplay* display_;
    unsigned long markerWindow_ = 0; // owns the selection
    unsigned long atom_ = 0;         // the record's property
};

} // namespace ombrix
