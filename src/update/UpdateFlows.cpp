#include "update/UpdateFlows.h"

#include "core/Console.h"
#include "logging/LogManager.h"
#include "platform/Alerts.h"
#include "serial/SerialCommunicator.h"
#include "settings/ConfigurationManager.h"
#include "update/UpdateChecker.h"
#include "update/UpdateStatusView.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace ombrix {

namespace {

const QString kOk = QStringLiteral("OK");
const QString kYes = QStringLiteral("Oui");
const QString kNo = QStringLiteral("Non");

} // namespace

UpdateFlows::UpdateFlows(MainLoop& loop, Alerts& alerts, SerialCommunicator& link, ConfigurationManager* configuration,
                         LogManager* log, Hooks hooks, FirmwareTransfer::Pause pause)
    : loop_(loop)
    , alerts_(alerts)
    , link_(link)
    , configuration_(configuration)
    , log_(log)
    , hooks_(std::move(hooks))
    , pause_(std::move(pause))
    , client_(loop)
{
}

UpdateFlows::~UpdateFlows() = default;

std::optional<QString> UpdateFlows::downloadFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        return std::nullopt;
    return QDir(documents).filePath(QStringLiteral("OmbrixMonitor/Updates"));
}

UpdateChecker UpdateFlows::checker()
{
    const QString base = configuration_ ? configuration_->updateServerBaseURL() : QString();
    return UpdateChecker(client_, base);
}

// Every answer of the service is handled as a step of its own on the main thread, and not at
// all once the flows are gone.
template <typename F>
auto UpdateFlows::onMainThread(F&& step)
{
    return [this, step = std::forward<F>(step)](auto&&... args) {
        loop_.post(lifetime_.guard([step, args...] { step(args...); }));
    };
}

void UpdateFlows::log(const QString& message)
{
    if (log_)
        log_->log(message, QStringLiteral("INFO"));
}

void UpdateFlows::setStatus(const QString& text)
{
    if (UpdateStatusView* view = hooks_.settingsView())
        view->updateStatus(text);
}

void UpdateFlows::setButton(const QString& title, bool enabled)
{
    if (UpdateStatusView* view = hooks_.settingsView())
        view->updateUpdateButton(title, enabled);
}

// ---- Start-up flow ------------------------------------------------------------------------

void UpdateFlows::scheduleStartupCheck()
{
    loop_.postAfter(kStartupCheckDelay, lifetime_.guard([this] { checkReaderUpdateAtStartup(); }));
}

void UpdateFlows::checkReaderUpdateAtStartup()
{
    const QString version = hooks_.readerVersion();
    if (version.isEmpty()) {
        consoleLine(QStringLiteral("🔄 Pas de version du lecteur disponible, ignorer la vérification"));
        return;
    }
    if (justUpdatedReader_.exchange(false)) {
        consoleLine(QStringLiteral("🔄 Vérification ignorée - mise à jour vient d'être effectuée"));
        return;
    }
    if (configuration_ && !configuration_->autoUpdateCheck()) {
        consoleLine(QStringLiteral("🔄 Automatic reader update check is off (AutoUpdateCheck=false): the update service "
                                   "is not contacted"));
        return;
    }
    consoleLine(QStringLiteral("🔄 Vérification automatique de mise à jour du lecteur v%1...").arg(version));
    log(QStringLiteral("Automatic reader update check started for version %1").arg(version));
    checker().checkForUpdate(version, onMainThread([this, version](const UpdateInfo& info) {
        if (info.codeErreur == 0 && info.majDisponible) {
            consoleLine(QStringLiteral("✅ Mise à jour du lecteur disponible!"));
            log(QStringLiteral("Reader update available, showing alert"));
            const int choice = alerts_.runModal(
                AlertStyle::informational, QStringLiteral("Mise à jour du lecteur disponible"),
                QStringLiteral("Une mise à jour est disponible pour votre lecteur OMBRIX. Souhaitez-vous mettre à jour "
                               "votre lecteur maintenant?"),
                {kYes, kNo});
            if (choice == 0)
                downloadAndInstallReaderUpdate(info);
            return;
        }
        consoleLine(QStringLiteral("ℹ️ Pas de mise à jour du lecteur disponible ou erreur"));
        if (info.codeErreur == 0)
            consoleLine(QStringLiteral("ℹ️ No update: reader firmware v%1 is the newest the service offers").arg(version));
        else
            consoleLine(QStringLiteral("⚠️ Error: the reader update check failed (code %1): %2").arg(info.codeErreur).arg(info.msgErreur));
        log(QStringLiteral("No reader update available or error: %1").arg(info.msgErreur));
    }));
}

void UpdateFlows::downloadAndInstallReaderUpdate(const UpdateInfo& info)
{
    log(QStringLiteral("Starting reader update download..."));
    hooks_.showSettingsWindow();
    setStatus(QStringLiteral("Téléchargement de la mise à jour..."));
    download(info, [this](bool success, const QString& message) {
        if (success) {
            log(QStringLiteral("Reader update downloaded successfully: %1").arg(message));
            setStatus(QStringLiteral("Téléchargement terminé, installation en cours..."));
            settingsDidRequestUpdateInstall(message);
            return;
        }
        log(QStringLiteral("Reader update download failed: %1").arg(message));
        setStatus(QStringLiteral("Erreur lors du téléchargement"));
        alerts_.runModal(AlertStyle::critical, QStringLiteral("Erreur de téléchargement"), message, {kOk});
    });
}

void UpdateFlows::download(const UpdateInfo& info, std::function<void(bool, const QString&)> completion)
{
    const auto folder = downloadFolder();
    auto answer = onMainThread(std::move(completion));
    if (!folder) {
        answer(false, QStringLiteral("Erreur lors de la sauvegarde: aucun dossier Documents"));
        return;
    }
    checker().downloadUpdate(info, *folder, answer);
}

// ---- Manual flow (the settings window's button) --------------------------------------------

void UpdateFlows::updateButtonClicked()
{
    const QString version = hooks_.readerVersion();
    if (version.isEmpty()) {
        alerts_.runModal(AlertStyle::warning, QStringLiteral("Mise à jour"),
                         QStringLiteral("Impossible de vérifier les mises à jour. Aucun dispositif connecté ou version "
                                        "inconnue."),
                         {kOk});
        return;
    }
    setButton(QStringLiteral("Vérification..."), false);
    checker().checkForUpdate(version, onMainThread([this, version](const UpdateInfo& info) {
        setButton(UpdateStatusView::idleButtonTitle(), true);
        if (info.codeErreur != 0) {
            alerts_.runModal(AlertStyle::warning, QStringLiteral("Erreur de mise à jour"), info.msgErreur, {kOk});
        } else if (info.majDisponible) {
            const int choice = alerts_.runModal(
                AlertStyle::informational, QStringLiteral("Mise à jour disponible"),
                QStringLiteral("Une mise à jour est disponible, souhaitez-vous mettre à jour votre lecteur ?"), {kYes, kNo});
            if (choice == 0 && hooks_.settingsView())
                downloadAndInstallUpdate(info, version);
        } else {
            alerts_.runModal(AlertStyle::informational, QStringLiteral("Mise à jour"),
                             QStringLiteral("Votre lecteur OMBRIX est à jour."), {kOk});
        }
    }));
}

void UpdateFlows::downloadAndInstallUpdate(const UpdateInfo& info, const QString&)
{
    setButton(QStringLiteral("Téléchargement..."), false);
    setStatus(QStringLiteral("Téléchargement de la mise à jour..."));
    download(info, [this](bool success, const QString& message) {
        if (success) {
            setStatus(QStringLiteral("Téléchargement terminé, installation en cours..."));
            setButton(QStringLiteral("Installation..."), false);
            setStatus(QStringLiteral("Préparation de l'installation..."));
            settingsDidRequestUpdateInstall(message);
            return;
        }
        setButton(UpdateStatusView::idleButtonTitle(), true);
        setStatus(QStringLiteral("Erreur lors du téléchargement"));
        alerts_.runModal(AlertStyle::critical, QStringLiteral("Erreur de téléchargement"), message, {kOk});
    });
}

// ---- Installation ---------------------------------------------------------------------------

void UpdateFlows::settingsDidRequestUpdateInstall(const QString& filePath)
{
    if (transfer_) {
        consoleLine(QStringLiteral("⚠️ A reader update is already being installed; ignoring the request for %1")
                        .arg(filePath));
        return;
    }
    if (!link_.isConnected()) {
        alerts_.runModal(AlertStyle::warning, QStringLiteral("Erreur"),
                         QStringLiteral("Aucune connexion active pour installer la mise à jour"), {kOk});
        installationFailed();
        return;
    }
    consoleLine(QStringLiteral("🔄 Starting update installation from file: %1").arg(filePath));
    log(QStringLiteral("Update installation started from file: %1").arg(filePath));
    link_.enableAutoReconnection();

    // The file is read before the start command, so an unreadable file never leaves the reader
    // waiting in update mode.
    QFile file(filePath);
    const bool opened = file.open(QIODevice::ReadOnly);
    QByteArray contents = opened ? file.readAll() : QByteArray();
    if (!opened || file.error() != QFileDevice::NoError) {
        alerts_.runModal(AlertStyle::warning, QStringLiteral("Erreur"),
                         QStringLiteral("Impossible de lire le fichier de mise à jour"), {kOk});
        setStatus(QStringLiteral("Erreur: Fichier de mise à jour non lisible"));
        installationFailed();
        return;
    }
    link_.sendCommand(firmware::kStartCommand);
    consoleLine(QStringLiteral("🔄 Update file loaded: %1 bytes").arg(contents.size()));
    transfer_ = std::make_unique<FirmwareTransfer>(
        loop_, link_, std::move(contents), justUpdatedReader_,
        FirmwareTransfer::Events{
            .status = [this](const QString& text) { setStatus(text); },
            .failed = [this](qsizetype offset) { transferFailed(offset); },
            .completed = [this] { transferCompleted(); },
        },
        pause_);
}

void UpdateFlows::transferFailed(qsizetype offset)
{
    // The reader is left in update mode: an end command after a gap in the stream would tell it
    // that a truncated firmware is complete.
    transfer_.reset();
    setStatus(QStringLiteral("Erreur d'envoi à l'offset %1").arg(offset));
    installationFailed();
}

void UpdateFlows::installationFailed()
{
    setButton(UpdateStatusView::idleButtonTitle(), true);
}

void UpdateFlows::transferCompleted()
{
    transfer_.reset();
    if (UpdateStatusView* view = hooks_.settingsView()) {
        view->updateStatus(QStringLiteral("Installation terminée, reconnexion..."));
        view->updateInstallationCompleted();
    }
    consoleLine(QStringLiteral("🔄 Closing connection to trigger auto-reconnect..."));
    link_.disconnect(true);
    alerts_.runModal(AlertStyle::informational, QStringLiteral("Mise à jour terminée"),
                     QStringLiteral("La mise à jour a été installée avec succès. Le lecteur se reconnectera "
                                    "automatiquement dans quelques secondes..."),
                     {kOk});
}

void UpdateFlows::stopTransfer()
{
    transfer_.reset();
}

} // namespace ombrix
