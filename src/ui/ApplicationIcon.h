#pragma once

#include <QIcon>
#include <QImage>

#include <array>

namespace ombrix {

// Sizes, in pixels, of the application icon given to the desktop (windows, task bars, menus).
inline constexpr std::array<int, 6> kApplicationIconSizes = {16, 32, 48, 64, 128, 256};

// Registers the images compiled into this library (safe to call more than once).
void initUiResources();

// The application icon at `size` pixels square. The picture is 16 x 16 pixel art: it is enlarged
// by whole pixels so its squares stay sharp, and centred when the size is no multiple of 16.
QImage applicationIconImage(int size);

// The application icon in every size of kApplicationIconSizes.
QIcon applicationIcon();

} // namespace ombrix
