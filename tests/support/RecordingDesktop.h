#pragma once

#include "platform/Desktop.h"

#include <QStringList>

namespace ombrix::test {

// Records the folders the program asked the desktop to open; opening succeeds unless told not to.
class RecordingDesktop final : public Desktop {
public:
    bool openFolder(const QString& path) override
    {
        openedFolders << path;
        return opens;
    }

    QStringList openedFolders;
    bool opens = true;
};

} // namespace ombrix::test
