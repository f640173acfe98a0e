/*
 * Holds the reader session's state as plain fields that the views read through getters. Each
 * setter stores its values and then emits its signal unconditionally. setConnected and
 * setDisconnected leave the detection flag alone; only setDetecting changes it. The two static
 * helpers build display texts from given values without reading the fields: connectionStatus for
 * the status line and deviceLineFor for the identity line.
 */
#include "core/ReaderSession.h"

#include <QCoreApplication>

namespace ombrix {

ReaderSession::ReaderSession(QObject* parent) : QObject(parent) {}

void ReaderSession::setConnected(const QString& port)
{
    connected_ = true;
    port_ = port;
    emit linkChanged();
}

void ReaderSession::setDisconnected()
{
    connected_ = false;
    // The port is emptied, so connectedPort reads empty while disconnected.
    port_.clear();
    emit linkChanged();
}

void ReaderSession::setDetecting(bool detecting)
{
    detecting_ = detecting;
    emit linkChanged();
}

void ReaderSession::setLinkActivity(bool open, bool active)
{
    linkOpen_ = open;
    linkActive_ = active;
    emit linkActivityChanged();
}

void ReaderSession::setIdentity(const QString& serialNumber, const QString& version)
{
    serialNumber_ = serialNumber;
    version_ = version;
    emit identityChanged();
}

void ReaderSession::setDeviceLine(const QString& line)
{
    deviceLine_ = line;
    emit deviceLineChanged();
}

void ReaderSession::setStatus(const QString& text)
{
    status_ = text;
    emit statusChanged();
}

void ReaderSession::setUpdateStep(UpdateStep step)
{
    updateStep_ = step;
    emit updateStepChanged();
}

void ReaderSession::setPictureRequestRunning(bool running)
{
    pictureRequestRunning_ = running;
    emit pictureRequestChanged();
}

void ReaderSession::setPictureProgress(double progress, qint64 totalBytes)
{
    pictureProgress_ = progress;
    pictureBytes_ = totalBytes;
    emit pictureProgressChanged();
}

QString ReaderSession::connectionStatus(bool connected, bool detecting, const QString& port)
{
    // Connected wins over detecting: with both true the line names the port, and nothing says a
    // detection runs.
    if (connected)
        return QStringLiteral("État: Connecté sur %1").arg(port);
    if (detecting)
        return QStringLiteral("État: Détection en cours...");
    return QStringLiteral("État: Déconnecté");
}

QString ReaderSession::deviceLineFor(const QString& serialNumber, const QString& version)
{
    // Both parts empty gives an empty line rather than two "Non disponible" parts.
    if (serialNumber.isEmpty() && version.isEmpty())
        return QString();
    // Translated where the settings window's other texts are.
    const QString unknown = QCoreApplication::translate("SettingsViewController", "Non disponible");
    // Only the missing part is replaced: serial "A12" with an empty version gives "S/N: A12 - VNon
    // disponible", in the translated text when English is installed.
    return QStringLiteral("S/N: ") + (serialNumber.isEmpty() ? unknown : serialNumber) + QStringLiteral(" - V")
        + (version.isEmpty() ? unknown : version);
}

} // namespace ombrix
