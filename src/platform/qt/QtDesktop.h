#pragma once

#include "platform/Desktop.h"

namespace ombrix {

// Desktop services through Qt's desktop integration (xdg-open and the desktop's file manager).
class QtDesktop final : public Desktop {
public:
    bool openFolder(const QString& path) override;
};

} // namespace ombrix
