// The installation that both update flows end in: the reader tells its identity again, and only
// the reader the update was offered for receives the firmware.
#include "update/UpdateFlows.h"

#include "core/Console.h"
#include "core/ReaderSession.h"
#include "update/AlertButtons.h"
#include "platform/Alerts.h"
#include "serial/SerialCommunicator.h"
#include "update/UpdateChecker.h"

#include <QFile>

namespace ombrix {

namespace {

using Step = ReaderSession::UpdateStep;
using alertButtons::kOk;

// Formats an identity for the console and the alerts, e.g. serial number "A12" and version "1.4"
// give "S/N A12, version 1.4".
QString describe(const UpdateFlows::ReaderIdentity& reader)
{
    return QStringLiteral("S/N %1, version %2").arg(reader.serialNumber, reader.version);
}

} // namespace

void UpdateFlows::settingsDidRequestUpdateInstall(const QString& filePath)
{
    // A file chosen in the settings window goes to the reader connected now, as it identified itself.
    const std::optional<ReaderIdentity> reader = currentIdentity();
    // Refuses only when a reader is connected but gave no identity; with the link down an empty
    // identity goes on, so install() shows its no-connection alert instead and the comparison is
    // never reached.
    if (!reader && link_.isConnected()) {
        alerts_.runModal(AlertStyle::warning, QStringLiteral("Erreur"),
                         QStringLiteral("Le lecteur n'a pas donné sa version : la mise à jour n'est pas installée."), {kOk});
        warn(QStringLiteral("Update installation refused for %1: the reader did not tell its version").arg(filePath));
        installationFailed();
        return;
    }
    install(filePath, reader.value_or(ReaderIdentity{}));
}

void UpdateFlows::install(const QString& filePath, const ReaderIdentity& expected)
{
    // isInstalling() also covers a pending identity check, so a second request during the
    // five-second wait is dropped too, with only a console line and no change to the update step
    // or status.
    if (isInstalling()) {
        consoleLine(QStringLiteral("⚠️ A reader update is already being installed; ignoring the request for %1")
                        .arg(filePath));
        return;
    }
    if (!link_.isConnected()) {
        warn(QStringLiteral("Update installation for reader S/N %1 not started: no reader connected").arg(expected.serialNumber));
        alerts_.runModal(AlertStyle::warning, QStringLiteral("Erreur"),
                         QStringLiteral("Aucune connexion active pour installer la mise à jour"), {kOk});
        installationFailed();
        return;
    }
    // The button step and status are set before the check starts, so the settings window shows the
    // installation as under way during the wait for the reader's answer.
    session_.setUpdateStep(Step::installing);
    session_.setStatus(QStringLiteral("Vérification du lecteur..."));
    consoleLine(QStringLiteral("🔎 Checking the reader's identity before the update (expected %1)").arg(describe(expected)));
    log(QStringLiteral("Checking the reader before the update installation: expected S/N %1, version %2")
            .arg(expected.serialNumber, expected.version));
    // The pending installation is stored before the device-information request goes out, so the
    // answer, whenever it arrives, finds it and is claimed by readerDidReportIdentity() rather
    // than handled as a new connection.
    pendingInstall_ = PendingInstall{filePath, expected};
    // If no answer comes within kIdentityCheckTimeout (5 s), the check ends as "no answer" and the
    // installation is refused; the guard makes the timer do nothing once the flows are destroyed.
    identityTimer_ = loop_.oneShot(kIdentityCheckTimeout, lifetime_.guard([this] { identityCheckEnded(std::nullopt); }));
    link_.requestDeviceInfo();
}

bool UpdateFlows::readerDidReportIdentity(const QString& version, const QString& serialNumber, bool answered)
{
    // With no check pending the report is an ordinary one and the caller handles it.
    if (!pendingInstall_)
        return false;
    // A report not answered by the reader (defaults in place of its values) counts as no answer
    // and leads to a refusal.
    identityCheckEnded(answered ? std::optional<ReaderIdentity>(ReaderIdentity{serialNumber, version}) : std::nullopt);
    return true;
}

void UpdateFlows::identityCheckEnded(const std::optional<ReaderIdentity>& reported)
{
    // The answer and the timeout race; whichever comes first ends the check, and the later one
    // finds nothing pending and returns here.
    if (!pendingInstall_)
        return;
    // Copied before the reset, which destroys the stored value; the timer is cancelled so it
    // cannot end a later check.
    const PendingInstall pending = *pendingInstall_;
    pendingInstall_.reset();
    identityTimer_.cancel();
    // Both serial number and version must match the offered reader, and the link must still be
    // connected after the wait; any other outcome falls through to the refusal.
    if (reported && *reported == pending.expected && link_.isConnected()) {
        startTransfer(pending.filePath, pending.expected);
        return;
    }
    // Not one byte goes to another reader, nor to one that cannot say which it is.
    const QString now = reported ? describe(*reported) : QStringLiteral("aucune réponse");
    warn(QStringLiteral("Update installation refused: offered for reader S/N %1 (version %2), the connected reader is %3; "
                        "nothing was sent")
             .arg(pending.expected.serialNumber, pending.expected.version,
                  reported ? QStringLiteral("S/N %1 (version %2)").arg(reported->serialNumber, reported->version)
                           : QStringLiteral("not answering")));
    consoleLine(QStringLiteral("❌ Update refused: offered for %1, reader now: %2").arg(describe(pending.expected), now));
    session_.setStatus(QStringLiteral("Mise à jour annulée : lecteur différent"));
    // The update step goes back to idle before the modal alert blocks, so the refusal is already
    // reflected while the alert is open.
    installationFailed();
    const QString informative =
        reported ? QStringLiteral("La mise à jour a été proposée pour le lecteur S/N %1 (version %2), mais le lecteur "
                                  "connecté est le S/N %3 (version %4). Rien n'a été envoyé au lecteur.")
                       .arg(pending.expected.serialNumber, pending.expected.version, reported->serialNumber,
                            reported->version)
                 : QStringLiteral("La mise à jour a été proposée pour le lecteur S/N %1 (version %2), mais le lecteur "
                                  "connecté ne répond pas. Rien n'a été envoyé au lecteur.")
                       .arg(pending.expected.serialNumber, pending.expected.version);
    alerts_.runModal(AlertStyle::warning, QStringLiteral("Mise à jour annulée"), informative, {kOk});
}

void UpdateFlows::startTransfer(const QString& filePath, const ReaderIdentity& reader)
{
    consoleLine(QStringLiteral("🔄 Starting update installation from file: %1").arg(filePath));
    log(QStringLiteral("Update installation started from file: %1 - reader S/N %2, version %3")
            .arg(filePath, reader.serialNumber, reader.version));
    // Enabled here so the disconnect after a completed transfer is followed by a reconnection, as
    // transferCompleted() relies on.
    link_.enableAutoReconnection();

    // The file is read before the start command, so an unreadable file never leaves the reader
    // waiting in update mode.
    QFile file(filePath);
    const bool opened = file.open(QIODevice::ReadOnly);
    // Reading at most maxFirmwareSize + 1 bytes is enough to spot an oversized file without
    // loading it whole: one byte past the limit means it is too large.
    QByteArray contents = opened ? file.read(UpdateChecker::maxFirmwareSize + 1) : QByteArray();
    if (!opened || file.error() != QFileDevice::NoError || contents.size() > UpdateChecker::maxFirmwareSize) {
        warn(QStringLiteral("Update installation for reader S/N %1 not started: %2 cannot be read or is larger than %3 bytes")
                 .arg(reader.serialNumber, filePath)
                 .arg(UpdateChecker::maxFirmwareSize));
        alerts_.runModal(AlertStyle::warning, QStringLiteral("Erreur"),
                         QStringLiteral("Impossible de lire le fichier de mise à jour"), {kOk});
        session_.setStatus(QStringLiteral("Erreur: Fichier de mise à jour non lisible"));
        installationFailed();
        return;
    }
    // Set only once the file is good, so every later failure or completion message names the
    // reader this transfer writes to.
    installing_ = reader;
    // The start command goes out just before the transfer is created; from here the transfer's
    // events drive the status, failure and completion.
    link_.sendCommand(firmware::kStartCommand);
    consoleLine(QStringLiteral("🔄 Update file loaded: %1 bytes").arg(contents.size()));
    transfer_ = std::make_unique<FirmwareTransfer>(
        loop_, link_, std::move(contents), justUpdatedReader_,
        FirmwareTransfer::Events{
            .status = [this](const QString& text) { session_.setStatus(text); },
            .failed = [this](qsizetype offset) { transferFailed(offset); },
            .completed = [this] { transferCompleted(); },
        },
        pause_);
}

// No end command is sent here; the transfer's size is read before reset() destroys it, and 0 is
// reported if none exists.
void UpdateFlows::transferFailed(qsizetype offset)
{
    // The reader is left in update mode: an end command after a gap in the stream would tell it
    // that a truncated firmware is complete. The next connection offers the update again.
    const qsizetype total = transfer_ ? transfer_->size() : 0;
    transfer_.reset();
    warn(QStringLiteral("Reader update installation failed at byte %1 of %2 - reader S/N %3 left in update mode")
             .arg(offset)
             .arg(total)
             .arg(installing_.serialNumber));
    session_.setStatus(QStringLiteral("Erreur d'envoi à l'offset %1").arg(offset));
    installationFailed();
    alerts_.runModal(AlertStyle::critical, QStringLiteral("Échec de la mise à jour"),
                     QStringLiteral("L'installation de la mise à jour du lecteur S/N %1 a échoué à l'octet %2 sur %3. "
                                    "Le lecteur est resté en mode mise à jour : rebranchez-le, la mise à jour vous sera "
                                    "proposée de nouveau.")
                         .arg(installing_.serialNumber)
                         .arg(offset)
                         .arg(total),
                     {kOk});
}

// Only the update step returns to idle; the status line keeps whatever the caller set.
void UpdateFlows::installationFailed()
{
    session_.setUpdateStep(Step::idle);
}

void UpdateFlows::transferCompleted()
{
    // The transfer is released first; the step becomes installed and the link is closed before the
    // modal alert, so the reader's restart and reconnection do not wait for the user to dismiss
    // it.
    transfer_.reset();
    log(QStringLiteral("Update installation completed - reader S/N %1").arg(installing_.serialNumber));
    session_.setStatus(QStringLiteral("Installation terminée, reconnexion..."));
    session_.setUpdateStep(Step::installed);
    consoleLine(QStringLiteral("🔄 Closing connection to trigger auto-reconnect..."));
    link_.disconnect(true);
    alerts_.runModal(AlertStyle::informational, QStringLiteral("Mise à jour terminée"),
                     QStringLiteral("La mise à jour a été installée avec succès. Le lecteur se reconnectera "
                                    "automatiquement dans quelques secondes..."),
                     {kOk});
}

void UpdateFlows::stopTransfer(const QString& reason)
{
    // Set even when nothing is running; a pending identity check is dropped silently, with no
    // alert and no change to the update step.
    ended_ = true; // no check or answer that comes due after this runs any more
    pendingInstall_.reset();
    identityTimer_.cancel();
    if (!transfer_)
        return;
    transfer_->stop(); // between two blocks; no block is written after this
    const qsizetype sent = transfer_->bytesSent();
    const qsizetype total = transfer_->size();
    // Counts and the end-command flag are read before reset() destroys the transfer; a transfer
    // that already sent its end command ends quietly.
    const bool leftInUpdateMode = !transfer_->endCommandSent();
    transfer_.reset();
    if (!leftInUpdateMode)
        return;
    // An empty reason is reported as "the end of the program".
    const QString why = reason.isEmpty() ? QStringLiteral("the end of the program") : reason;
    consoleLine(QStringLiteral("⚠️ Firmware installation interrupted by %1: reader S/N %2 left in update mode (%3 of %4 bytes sent)")
                    .arg(why, installing_.serialNumber)
                    .arg(sent)
                    .arg(total));
    warn(QStringLiteral("Reader update interrupted by %1: reader S/N %2 was left in update mode after %3 of %4 bytes sent")
             .arg(why, installing_.serialNumber)
             .arg(sent)
             .arg(total));
}

} // namespace ombrix
