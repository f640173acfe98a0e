#pragma once

namespace ombrix {

// On Linux Qt announces a drop-down list by its current value; a list that was given a name (the
// label beside it) is announced by that name instead, with its value as the value (a list without
// a name still says its value). Installs the accessibility factory once, before any list exists.
void installLabelledListAccessibility();

} // namespace ombrix
