#pragma once

#include <QObject>
#include <QString>

namespace ombrix {

// The reader session as the user sees it: the link, the reader's identity, the status line, a
// firmware update and a picture request. The application controller and the flows it runs
// change it; the tray and the windows render it and keep none of it themselves. Every setter
// announces itself, even with an unchanged value: each report is one event for the views.
class ReaderSession final : public QObject {
    Q_OBJECT

public:
    // A reader firmware update's step, as the settings window's update button shows it.
    enum class UpdateStep { idle, checking, downloading, installing, installed };

    explicit ReaderSession(QObject* parent = nullptr);

    // The link as the tray shows it: connected to a port, and whether a detection is running
    // (a connection does not end a detection's flag; a loss, an error or the user's disconnect does).
    bool isConnected() const { return connected_; }
    const QString& connectedPort() const { return port_; }
    bool isDetecting() const { return detecting_; }
    void setConnected(const QString& port);
    void setDisconnected();
    void setDetecting(bool detecting);

    // What the user can ask of the link: it is open and past detection, or it is doing anything
    // that can be stopped (open, detecting, waiting to reconnect).
    bool isLinkOpen() const { return linkOpen_; }
    bool isLinkActive() const { return linkActive_; }
    void setLinkActivity(bool open, bool active);

    // The last identity the reader reported; kept after a disconnection.
    const QString& serialNumber() const { return serialNumber_; }
    const QString& version() const { return version_; }
    void setIdentity(const QString& serialNumber, const QString& version);
    // The identity line of the settings window ("S/N: {serial} - V{version}"); empty after a
    // disconnection until the reader or the window's next display fills it again.
    const QString& deviceLine() const { return deviceLine_; }
    void setDeviceLine(const QString& line);

    // The status line: the link's state or the step of a firmware update.
    const QString& status() const { return status_; }
    void setStatus(const QString& text);

    UpdateStep updateStep() const { return updateStep_; }
    void setUpdateStep(UpdateStep step);

    // A picture request through the external module is running (it can be cancelled).
    bool isPictureRequestRunning() const { return pictureRequestRunning_; }
    void setPictureRequestRunning(bool running);
    // A picture's reception: the fraction received and the bytes so far.
    double pictureProgress() const { return pictureProgress_; }
    qint64 pictureBytes() const { return pictureBytes_; }
    void setPictureProgress(double progress, qint64 totalBytes);

    // The status line for a link state: connected (on the given port), detecting, or disconnected.
    static QString connectionStatus(bool connected, bool detecting, const QString& port);
    // "S/N: {serial} - V{version}", a missing part reading "Non disponible"; empty when both are
    // missing.
    static QString deviceLineFor(const QString& serialNumber, const QString& version);

signals:
    void linkChanged();
    void linkActivityChanged();
    void identityChanged();
    void deviceLineChanged();
    void statusChanged();
    void updateStepChanged();
    void pictureRequestChanged();
    void pictureProgressChanged();

private:
    bool connected_ = false;
    QString port_;
    bool detecting_ = false;
    bool linkOpen_ = false;
    bool linkActive_ = false;
    QString serialNumber_;
    QString version_;
    QString deviceLine_;
    QString status_ = QStringLiteral("État: Déconnecté");
    UpdateStep updateStep_ = UpdateStep::idle;
    bool pictureRequestRunning_ = false;
    double pictureProgress_ = 0.0;
    qint64 pictureBytes_ = 0;
};

} // namespace ombrix
