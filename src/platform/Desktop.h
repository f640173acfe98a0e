#pragma once

#include <QString>

namespace ombrix {

// Desktop services that windows ask for: showing a folder in the user's file manager.
class Desktop {
public:
    virtual ~Desktop() = default;

    // Opens the folder at path in the file manager; false when no handler took it.
    virtual bool openFolder(const QString& path) = 0;
};

} // namespace ombrix
