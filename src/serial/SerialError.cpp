/*
 * Turns each SerialError into text two ways: a French sentence for the user and the enumerator's
 * own name for console lines. Both functions switch over all six cases.
 */
#include "serial/SerialError.h"

namespace ombrix {

QString errorDescription(SerialError error)
{
    switch (error) {
    case SerialError::connectionFailed: return QStringLiteral("Échec de connexion au port série");
    case SerialError::configurationFailed: return QStringLiteral("Échec de configuration du port série");
    case SerialError::readFailed: return QStringLiteral("Échec de lecture du port série");
    case SerialError::writeFailed: return QStringLiteral("Échec d'écriture vers le port série");
    case SerialError::noPortsAvailable: return QStringLiteral("Aucun port série disponible");
    case SerialError::noDeviceFound: return QStringLiteral("Aucun dispositif OMBRIX trouvé");
    }
    // Reached only for a value outside the six enumerators, e.g. one cast from an integer; the
    // result is an empty string.
    return {};
}

QString caseName(SerialError error)
{
    switch (error) {
    case SerialError::connectionFailed: return QStringLiteral("connectionFailed");
    case SerialError::configurationFailed: return QStringLiteral("configurationFailed");
    case SerialError::readFailed: return QStringLiteral("readFailed");
    case SerialError::writeFailed: return QStringLiteral("writeFailed");
    case SerialError::noPortsAvailable: return QStringLiteral("noPortsAvailable");
    case SerialError::noDeviceFound: return QStringLiteral("noDeviceFound");
    }
    return {};
}

} // namespace ombrix
