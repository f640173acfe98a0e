#pragma once

#include <QString>

namespace ombrix {

// Puts text on the desktop's clipboard through the toolkit; does nothing in a program without a
// GUI application (the toolkit then has no clipboard to serve).
void writeToolkitClipboard(const QString& text);

} // namespace ombrix
