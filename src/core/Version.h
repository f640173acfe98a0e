#pragma once

#include <QString>

namespace ombrix {

// The program's version ("1.0"), taken from the project version.
inline QString applicationVersion()
{
    return QStringLiteral(OMBRIX_VERSION);
}

} // namespace ombrix
