/*
 * Coordinates reader firmware updates through two flows. A delayed start-up check runs after
 * kStartupCheckDelay, and a manual check runs from the settings window's button. Each flow reads
 * the reader's identity, queries the service with a freshly built UpdateChecker, asks the user,
 * downloads into the Documents folder and hands the file to install. busy_ records the current
 * phase, and both flows test isBusy() before starting. Every service answer is posted back through
 * onMainThread, guarded by lifetime_ and ended_. ReaderSession's step and status follow each phase
 * so the window can show it.
 */
#include "update/UpdateFlows.h"

#include "core/Console.h"
#include "core/ReaderSession.h"
#include "update/AlertButtons.h"
#include "logging/LogManager.h"
#include "platform/Alerts.h"
#include "serial/SerialCommunicator.h"
#include "settings/ConfigurationManager.h"
#include "update/UpdateChecker.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace ombrix {

namespace {

using Step = ReaderSession::UpdateStep;
using alertButtons::kOk;
using alertButtons::kYes;
using alertButtons::kNo;

} // namespace

UpdateFlows::UpdateFlows(MainLoop& loop, Alerts& alerts, SerialCommunicator& link, ReaderSession& session,
                         ConfigurationManager* configuration, LogManager* log, Hooks hooks, FirmwareTransfer::Pause pause)
    : loop_(loop)
    , alerts_(alerts)
    , link_(link)
    , session_(session)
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
    // An empty location means no Documents folder; download then fails without contacting the
    // service.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        return std::nullopt;
    // For example ".../Documents/OmbrixMonitor/Updates", which is created by the download if
    // missing.
    return QDir(documents).filePath(QStringLiteral("OmbrixMonitor/Updates"));
}

UpdateChecker UpdateFlows::checker()
{
    // With no configuration the base is empty, so serviceUrl rejects every address and each
    // request ends with "URL invalide".
    const QString base = configuration_ ? configuration_->updateServerBaseURL() : QString();
    // The weak token makes a failure detail that arrives after the flows are gone drop silently
    // instead of logging through a dead object.
    return UpdateChecker(client_, base, [this, weak = lifetime_.token()](const QString& detail) {
        if (!weak.expired())
            warn(detail);
    });
}

// Every answer of the service is handled as a step of its own on the main thread, and not at
// all once the flows are gone.
template <typename F>
auto UpdateFlows::onMainThread(F&& step)
{
    return [this, step = std::forward<F>(step)](auto&&... args) {
        // The arguments are copied into the posted task, so they stay valid until it runs on the
        // main loop; the task is skipped once ended_ is set.
        loop_.post(lifetime_.guard([this, step, args...] {
            if (!ended_)
                step(args...);
        }));
    };
}

void UpdateFlows::log(const QString& message)
{
    if (log_)
        log_->log(message, QStringLiteral("INFO"));
}

void UpdateFlows::warn(const QString& message)
{
    if (log_)
        log_->log(message, QStringLiteral("WARNING"));
}

std::optional<UpdateFlows::ReaderIdentity> UpdateFlows::currentIdentity() const
{
    const QString& version = session_.version();
    // A missing hook counts as answered, so only the version must be non-empty.
    const bool answered = (!hooks_.readerVersionAnswered || hooks_.readerVersionAnswered())
                          && (!hooks_.readerSerialNumberAnswered || hooks_.readerSerialNumberAnswered());
    if (version.isEmpty() || !answered)
        return std::nullopt;
    return ReaderIdentity{session_.serialNumber(), version};
}

// One question at a time: the answer of a second check never opens another over the first.
bool UpdateFlows::askQuestion(const QString& message, const QString& informative)
{
    busy_ = Busy::question;
    // runModal blocks until the user answers; button 0 is kYes, so only "Oui" returns true.
    const int choice = alerts_.runModal(AlertStyle::informational, message, informative, {kYes, kNo});
    busy_ = Busy::idle;
    return choice == 0;
}

// ---- Start-up flow ------------------------------------------------------------------------

void UpdateFlows::scheduleStartupCheck()
{
    loop_.postAfter(kStartupCheckDelay, lifetime_.guard([this] {
        if (!ended_)
            checkReaderUpdateAtStartup();
    }));
}

void UpdateFlows::checkReaderUpdateAtStartup()
{
    const QString version = session_.version();
    if (version.isEmpty()) {
        consoleLine(QStringLiteral("🔄 Pas de version du lecteur disponible, ignorer la vérification"));
        return;
    }
    const std::optional<ReaderIdentity> reader = currentIdentity();
    if (!reader) {
        consoleLine(QStringLiteral("🔄 Vérification automatique ignorée - le lecteur n'a pas donné sa version ou son "
                                   "numéro de série (v%1 n'est qu'une valeur par défaut)")
                        .arg(version));
        log(QStringLiteral("Automatic reader update check skipped: the reader did not answer with its version or serial "
                           "number (the default %1 is not a version)")
                .arg(version));
        return;
    }
    // exchange clears the flag, so only the first check after an update is skipped. This step
    // comes before the configuration test, so the flag is consumed even when automatic checks are
    // off.
    if (justUpdatedReader_.exchange(false)) {
        consoleLine(QStringLiteral("🔄 Vérification ignorée - mise à jour vient d'être effectuée"));
        return;
    }
    if (configuration_ && !configuration_->autoUpdateCheck()) {
        consoleLine(QStringLiteral("🔄 Automatic reader update check is off (AutoUpdateCheck=false): the update service "
                                   "is not contacted"));
        return;
    }
    if (isBusy()) {
        consoleLine(QStringLiteral("🔄 Vérification automatique ignorée - une mise à jour du lecteur est déjà en cours"));
        return;
    }
    // busy_ is set before the asynchronous query, so a manual click meanwhile is refused.
    busy_ = Busy::checking;
    consoleLine(QStringLiteral("🔄 Vérification automatique de mise à jour du lecteur v%1...").arg(version));
    log(QStringLiteral("Automatic reader update check started for version %1").arg(version));
    // The identity is captured now, so the alert and the install refer to the reader that was
    // queried.
    checker().checkForUpdate(version, onMainThread([this, offered = *reader](const UpdateInfo& info) {
        // Cleared before the question; askQuestion then marks the question phase itself while the
        // alert is open.
        busy_ = Busy::idle;
        if (info.codeErreur == 0 && info.majDisponible) {
            consoleLine(QStringLiteral("✅ Mise à jour du lecteur disponible!"));
            log(QStringLiteral("Reader update available, showing alert (reader S/N: %1, version %2)")
                    .arg(offered.serialNumber, offered.version));
            if (askQuestion(QStringLiteral("Mise à jour du lecteur disponible"),
                            QStringLiteral("Une mise à jour est disponible pour votre lecteur OMBRIX. Souhaitez-vous "
                                           "mettre à jour votre lecteur maintenant?")))
                downloadAndInstallReaderUpdate(info, offered);
            return;
        }
        consoleLine(QStringLiteral("ℹ️ Pas de mise à jour du lecteur disponible ou erreur"));
        // Code 0 without an update means the reader is current; any other code is a failed check.
        if (info.codeErreur == 0)
            consoleLine(QStringLiteral("ℹ️ No update: reader firmware v%1 is the newest the service offers").arg(offered.version));
        else
            consoleLine(QStringLiteral("⚠️ Error: the reader update check failed (code %1): %2").arg(info.codeErreur).arg(info.msgErreur));
        log(QStringLiteral("No reader update available or error: %1").arg(info.msgErreur));
    }));
}

void UpdateFlows::downloadAndInstallReaderUpdate(const UpdateInfo& info, const ReaderIdentity& offered)
{
    log(QStringLiteral("Starting reader update download..."));
    busy_ = Busy::downloading;
    // The start-up flow opens the settings window so the download and install status can be seen.
    hooks_.showSettingsWindow();
    session_.setUpdateStep(Step::downloading);
    session_.setStatus(QStringLiteral("Téléchargement de la mise à jour..."));
    download(info, [this, offered](bool success, const QString& message) {
        busy_ = Busy::idle;
        if (success) {
            log(QStringLiteral("Reader update downloaded successfully: %1").arg(message));
            session_.setStatus(QStringLiteral("Téléchargement terminé, installation en cours..."));
            // On success the message is the downloaded file's path.
            install(message, offered);
            return;
        }
        log(QStringLiteral("Reader update download failed: %1").arg(message));
        session_.setUpdateStep(Step::idle);
        session_.setStatus(QStringLiteral("Erreur lors du téléchargement"));
        alerts_.runModal(AlertStyle::critical, QStringLiteral("Erreur de téléchargement"), message, {kOk});
    });
}

void UpdateFlows::download(const UpdateInfo& info, std::function<void(bool, const QString&)> completion)
{
    const auto folder = downloadFolder();
    auto answer = onMainThread(std::move(completion));
    if (!folder) {
        // The failure goes through answer, so even this immediate error reaches the completion on
        // the main thread, after this call returns.
        answer(false, QStringLiteral("Erreur lors de la sauvegarde: aucun dossier Documents"));
        return;
    }
    checker().downloadUpdate(info, *folder, answer);
}

// ---- Manual flow (the settings window's button) --------------------------------------------

void UpdateFlows::updateButtonClicked()
{
    if (isBusy()) {
        consoleLine(QStringLiteral("⚠️ Une mise à jour du lecteur est déjà en cours"));
        return;
    }
    const std::optional<ReaderIdentity> reader = currentIdentity();
    if (!reader) {
        alerts_.runModal(AlertStyle::warning, QStringLiteral("Mise à jour"),
                         QStringLiteral("Impossible de vérifier les mises à jour. Aucun dispositif connecté ou version "
                                        "inconnue."),
                         {kOk});
        return;
    }
    busy_ = Busy::checking;
    session_.setUpdateStep(Step::checking);
    checker().checkForUpdate(reader->version, onMainThread([this, offered = *reader](const UpdateInfo& info) {
        busy_ = Busy::idle;
        session_.setUpdateStep(Step::idle);
        // An error code takes precedence over any availability flag in the same answer.
        if (info.codeErreur != 0) {
            alerts_.runModal(AlertStyle::warning, QStringLiteral("Erreur de mise à jour"), info.msgErreur, {kOk});
        } else if (info.majDisponible) {
            // The window's existence is tested after the modal question, because it may have been
            // closed while the alert was open.
            if (askQuestion(QStringLiteral("Mise à jour disponible"),
                            QStringLiteral("Une mise à jour est disponible, souhaitez-vous mettre à jour votre lecteur ?"))
                && hooks_.settingsWindowExists())
                downloadAndInstallUpdate(info, offered);
        } else {
            alerts_.runModal(AlertStyle::informational, QStringLiteral("Mise à jour"),
                             QStringLiteral("Votre lecteur OMBRIX est à jour."), {kOk});
        }
    }));
}

void UpdateFlows::downloadAndInstallUpdate(const UpdateInfo& info, const ReaderIdentity& offered)
{
    busy_ = Busy::downloading;
    session_.setUpdateStep(Step::downloading);
    session_.setStatus(QStringLiteral("Téléchargement de la mise à jour..."));
    download(info, [this, offered](bool success, const QString& message) {
        busy_ = Busy::idle;
        if (success) {
            session_.setStatus(QStringLiteral("Téléchargement terminé, installation en cours..."));
            // Unlike the start-up flow, this flow sets the installing step before install, then
            // replaces the status with the preparation line.
            session_.setUpdateStep(Step::installing);
            session_.setStatus(QStringLiteral("Préparation de l'installation..."));
            install(message, offered);
            return;
        }
        session_.setUpdateStep(Step::idle);
        session_.setStatus(QStringLiteral("Erreur lors du téléchargement"));
        alerts_.runModal(AlertStyle::critical, QStringLiteral("Erreur de téléchargement"), message, {kOk});
    });
}

} // namespace ombrix
