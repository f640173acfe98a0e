#pragma once

#include <QString>

namespace ombrix {

// The serial link's error kinds. Console lines print the case name, the settings window the
// French description.
enum class SerialError {
    connectionFailed,
    configurationFailed,
    readFailed,
    writeFailed,
    noPortsAvailable,
    noDeviceFound,
};

// User-facing French description ("Échec de connexion au port série", ...).
QString errorDescription(SerialError error);
// The case name as written in code ("connectionFailed", ...).
QString caseName(SerialError error);

} // namespace ombrix
