#pragma once

struct _XDisplay;

namespace ombrix {

// A lost X connection must not end the program from inside Xlib: a watched connection records
// the loss in lostFlag instead, and Xlib makes every later call on it do nothing. Connections
// that are not watched (Qt's own) keep the handler they had.
void watchConnection(_XDisplay* display, bool* lostFlag);
void forgetConnection(_XDisplay* display);

} // namespace ombrix
