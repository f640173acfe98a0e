/*
 * Drives UpdateFlows end to end through the fixture. The tests cover the startup flow from a
 * scheduled check to a finished transfer and reconnect, startup checks that end silently, a
 * declined prompt and failed downloads, and the manual button flow with each kind of service
 * answer. They also cover installations that fail before or during the transfer. Each test sets
 * the server's answers and the scripted choice, starts a flow and waits with settle or
 * waitAdvancing. It then checks the alerts, recorded view events, bytes the reader received,
 * server requests, console lines and INFO or WARNING log lines. Alerts and server requests
 * accumulate within a test, so later counts include earlier steps.
 */
#include "UpdateFlowsFixture.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

using namespace test;

TEST_F(UpdateFlowsTest, StartupFlowDownloadsInstallsAndReconnects)
{
    serveUpdate();
    alerts.answer(QStringLiteral("Oui"));
    // The check is scheduled 2 s ahead: at 1.99 s nothing has been asked, and the extra 0.01 s
    // reaches 2.00 s.
    flows->scheduleStartupCheck();
    loop.advance(1.99);
    EXPECT_EQ(queries(), 0);
    loop.advance(0.01);
    // Two alerts: the offer, answered Oui by the script, and the completion notice.
    ASSERT_TRUE(settle(2));
    // The reader reads its pseudo-terminal asynchronously, so all 1227 characters are awaited
    // after the flow itself has ended.
    ASSERT_TRUE(waitAdvancing(loop, [&] { return reader->sinceStartCommand().size() >= wire(firmware).size(); }));

    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[0].style, AlertStyle::informational);
    EXPECT_EQ(alerts.shown[0].message, QStringLiteral("Mise à jour du lecteur disponible"));
    EXPECT_EQ(alerts.shown[0].informative, QStringLiteral("Une mise à jour est disponible pour votre lecteur OMBRIX. "
                                                          "Souhaitez-vous mettre à jour votre lecteur maintenant?"));
    EXPECT_EQ(alerts.shown[0].buttons, (QStringList{"Oui", "Non"}));
    EXPECT_EQ(alerts.shown[1].style, AlertStyle::informational);
    EXPECT_EQ(alerts.shown[1].message, QStringLiteral("Mise à jour terminée"));
    EXPECT_EQ(alerts.shown[1].informative, QStringLiteral("La mise à jour a été installée avec succès. Le lecteur se "
                                                          "reconnectera automatiquement dans quelques secondes..."));
    // The window did not exist, so the startup flow opened it through the hook; recording starts
    // only then, so no checking step heads the events.
    EXPECT_EQ(windowShown, 1);
    // 42.7%, 85.3% and 100.0% are 256, 512 and 600 of the 600 bytes.
    EXPECT_EQ(view.events, (QStringList{"button:Téléchargement.../off", "status:Téléchargement de la mise à jour...",
                                        "status:Téléchargement terminé, installation en cours...",
                                        "button:Installation.../off", "status:Vérification du lecteur...",
                                        "status:Installation: 42.7%", "status:Installation: 85.3%",
                                        "status:Installation: 100.0%", "status:Installation terminée, reconnexion...",
                                        "completed"}));

    EXPECT_EQ(reader->sinceStartCommand(), wire(firmware));
    EXPECT_TRUE(reader->received().startsWith("$VERSION?\r")) << "the reader tells its identity again first";
    QFile stored(downloaded());
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), firmware);
    // The flow closes the connection itself and leaves auto-reconnect on.
    EXPECT_FALSE(link.isConnected());
    EXPECT_TRUE(link.autoReconnectEnabled());
    EXPECT_TRUE(flows->justUpdatedReader());
    EXPECT_EQ(server->requests().front().target, QStringLiteral("/fichiers/ombrix/maj.php?sw=2.10"));

    const QStringList lines = console.lines();
    const QStringList expectedInOrder = {"🔄 Vérification automatique de mise à jour du lecteur v2.10...",
                                         "✅ Mise à jour du lecteur disponible!",
                                         "🔄 Starting update installation from file: " + downloaded(),
                                         "✅ Auto-reconnection enabled", "🔄 Update file loaded: 600 bytes",
                                         "🔄 Update file sent completely",
                                         "🔄 Closing connection to trigger auto-reconnect..."};
    // Searching from one past the last match enforces order. A miss returns -1 and fails
    // EXPECT_GT, and max keeps at in place so the remaining lines are still checked.
    qsizetype at = -1;
    for (const QString& line : expectedInOrder) {
        const qsizetype next = lines.indexOf(line, at + 1);
        EXPECT_GT(next, at) << "missing or out of order: " << line.toStdString();
        at = std::max(at, next);
    }
    EXPECT_EQ(logLines(), (QStringList{"Automatic reader update check started for version 2.10",
                                       "Reader update available, showing alert (reader S/N: 7001234, version 2.10)",
                                       "Starting reader update download...",
                                       "Reader update downloaded successfully: " + downloaded(),
                                       "Checking the reader before the update installation: expected S/N 7001234, version 2.10",
                                       "Update installation started from file: " + downloaded() + " - reader S/N 7001234, version 2.10",
                                       "Update installation completed - reader S/N 7001234"}));

    // The next check after the transfer is skipped once and clears the flag; the one after queries.
    flows->checkReaderUpdateAtStartup();
    EXPECT_TRUE(console.contains(QStringLiteral("🔄 Vérification ignorée - mise à jour vient d'être effectuée")));
    EXPECT_FALSE(flows->justUpdatedReader());
    serveNoUpdate();
    flows->checkReaderUpdateAtStartup();
    // Reaching 2 proves that the check after the flag was cleared went to the service.
    ASSERT_TRUE(waitAdvancing(loop, [&] { return queries() == 2; }));
}

TEST_F(UpdateFlowsTest, StartupCheckIsSilentWithoutAnUpdate)
{
    struct Case {
        int status;
        QByteArray body;
        QString logged;
        QString told; // the console line that says which of the two happened
    };
    // A service error is reported even when maj is "true", and an HTTP failure reports its status
    // as the code.
    const Case cases[] = {
        {200, R"({"code_erreur":0,"msg_erreur":"À jour","maj":"false","url":""})", "À jour",
         "ℹ️ No update: reader firmware v2.10 is the newest the service offers"},
        {200, R"({"code_erreur":3,"msg_erreur":"Version inconnue","maj":"true","url":"/maj/x.bin"})", "Version inconnue",
         "⚠️ Error: the reader update check failed (code 3): Version inconnue"},
        {503, "busy", "Erreur HTTP: 503", "⚠️ Error: the reader update check failed (code 503): Erreur HTTP: 503"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged.toStdString());
        server->setResponse(kQuery, {c.status, c.body, "application/json"});
        const int before = queries();
        flows->checkReaderUpdateAtStartup();
        // All three cases end with this same console line. Clearing the console afterwards keeps
        // the next case's wait from matching the previous case's line.
        ASSERT_TRUE(waitAdvancing(loop, [&] { return console.contains(QStringLiteral("ℹ️ Pas de mise à jour du lecteur disponible ou erreur")); }));
        EXPECT_TRUE(console.contains(c.told));
        console.clear();
        EXPECT_EQ(queries(), before + 1);
        // The logged reason is msg_erreur, or "Erreur HTTP: <status>" when the status is not 200.
        EXPECT_EQ(logLines().last(), "No reader update available or error: " + c.logged);
    }
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(view.events.isEmpty());
    EXPECT_EQ(windowShown, 0);

    // Without a version nothing is asked and the flag is left alone.
    session.setIdentity(session.serialNumber(), QString());
    flows->checkReaderUpdateAtStartup();
    // Runs what is queued without moving time on, which is enough for a check that ends without a
    // request.
    loop.runPending();
    EXPECT_TRUE(console.contains(QStringLiteral("🔄 Pas de version du lecteur disponible, ignorer la vérification")));
    EXPECT_EQ(queries(), 3);

    // Switched off in the settings, the service is not contacted at all.
    session.setIdentity(session.serialNumber(), QStringLiteral("2.10"));
    configuration->setAutoUpdateCheck(false);
    flows->checkReaderUpdateAtStartup();
    loop.runPending();
    EXPECT_TRUE(console.contains(QStringLiteral("🔄 Automatic reader update check is off (AutoUpdateCheck=false): the "
                                                "update service is not contacted")));
    EXPECT_EQ(queries(), 3);
    configuration->setAutoUpdateCheck(true); // the store outlives the test
}

TEST_F(UpdateFlowsTest, StartupPromptAnsweredNoAndStartupDownloadFailure)
{
    serveUpdate();
    alerts.answer(QStringLiteral("Non"));
    flows->checkReaderUpdateAtStartup();
    // One alert: the offer, answered Non.
    ASSERT_TRUE(settle(1));
    // Lets any queued follow-up run before checking that no download started.
    loop.runPending();
    EXPECT_EQ(server->requests().size(), 1u) << "no download after Non";
    EXPECT_EQ(windowShown, 0);
    EXPECT_TRUE(view.events.isEmpty());
    EXPECT_TRUE(reader->received().isEmpty());

    server->setResponse(kFirmwarePath, {404, "<html>Not Found</html>", "text/html"});
    alerts.answer(QStringLiteral("Oui"));
    flows->checkReaderUpdateAtStartup();
    // Three alerts in all: the Non prompt, this Oui prompt and the download error.
    ASSERT_TRUE(settle(3));
    const QString message = QStringLiteral("Erreur de téléchargement: Erreur HTTP: 404");
    EXPECT_EQ(alerts.shown[2].style, AlertStyle::critical);
    EXPECT_EQ(alerts.shown[2].message, QStringLiteral("Erreur de téléchargement"));
    EXPECT_EQ(alerts.shown[2].informative, message);
    // This time the hook opened the window, so the download's changes are recorded, ending with
    // the idle button back on.
    EXPECT_EQ(view.events, (QStringList{"button:Téléchargement.../off", "status:Téléchargement de la mise à jour...",
                                        "button:" + kIdle + "/on", "status:Erreur lors du téléchargement"}));
    EXPECT_EQ(logLines().last(), "Reader update download failed: " + message);
    EXPECT_FALSE(QFile::exists(downloaded()));
    EXPECT_TRUE(reader->received().isEmpty()) << "an error page is never sent to the reader";
    EXPECT_TRUE(link.isConnected());
}

TEST_F(UpdateFlowsTest, ManualCheckShowsEveryOutcome)
{
    viewExists = true;
    struct Case {
        int status;
        QByteArray body;
        AlertStyle style;
        QString message;
        QString informative;
    };
    // HTTP 500 and code_erreur 7 both give a warning; maj "false", even with no url key, gives the
    // up-to-date notice.
    const Case cases[] = {
        {500, "oops", AlertStyle::warning, "Erreur de mise à jour", "Erreur HTTP: 500"},
        {200, R"({"code_erreur":7,"msg_erreur":"Service fermé","maj":"true","url":"/x"})", AlertStyle::warning,
         "Erreur de mise à jour", "Service fermé"},
        {200, R"({"code_erreur":0,"msg_erreur":"OK","maj":"false"})", AlertStyle::informational, "Mise à jour",
         "Votre lecteur OMBRIX est à jour."},
    };
    int shown = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.informative.toStdString());
        view.events.clear();
        server->setResponse(kQuery, {c.status, c.body, "application/json"});
        flows->updateButtonClicked();
        // Each case adds one OK-only alert, so the running count is what settle waits for.
        ASSERT_TRUE(settle(++shown));
        EXPECT_EQ(alerts.last().style, c.style);
        EXPECT_EQ(alerts.last().message, c.message);
        EXPECT_EQ(alerts.last().informative, c.informative);
        EXPECT_EQ(alerts.last().buttons, QStringList{"OK"});
        EXPECT_EQ(view.events, (QStringList{"button:Vérification.../off", "button:" + kIdle + "/on"}));
    }
    EXPECT_TRUE(logLines().isEmpty()) << "the manual flow logs nothing";

    // No version: an alert and no query. A known version with the reader unplugged still queries.
    session.setIdentity(session.serialNumber(), QString());
    // Without a version the alert comes at once and no request is made, so no wait is needed.
    flows->updateButtonClicked();
    EXPECT_EQ(alerts.last().message, QStringLiteral("Mise à jour"));
    EXPECT_EQ(alerts.last().informative,
              QStringLiteral("Impossible de vérifier les mises à jour. Aucun dispositif connecté ou version inconnue."));
    EXPECT_EQ(queries(), 3);
    session.setIdentity(session.serialNumber(), QStringLiteral("2.10"));
    // Disconnecting keeps the version known, and the check still goes to the service.
    link.disconnect(false);
    flows->updateButtonClicked();
    // Five alerts: the three cases, the no-version alert and this check's result.
    ASSERT_TRUE(settle(5));
    EXPECT_EQ(queries(), 4);
}

TEST_F(UpdateFlowsTest, ManualFlowInstallsAndRestoresTheButton)
{
    viewExists = true;
    serveUpdate();
    alerts.answer(QStringLiteral("Oui"));
    flows->updateButtonClicked();
    ASSERT_TRUE(settle(2));
    ASSERT_TRUE(waitAdvancing(loop, [&] { return reader->sinceStartCommand().size() >= wire(firmware).size(); }));
    EXPECT_EQ(alerts.shown[0].message, QStringLiteral("Mise à jour disponible"));
    EXPECT_EQ(alerts.shown[0].informative,
              QStringLiteral("Une mise à jour est disponible, souhaitez-vous mettre à jour votre lecteur ?"));
    EXPECT_EQ(alerts.shown[1].message, QStringLiteral("Mise à jour terminée"));
    // The check restores the idle button before the offer. Download and installation follow, and
    // Installation... is set twice, around the preparation step.
    EXPECT_EQ(view.events,
              (QStringList{"button:Vérification.../off", "button:" + kIdle + "/on", "button:Téléchargement.../off",
                           "status:Téléchargement de la mise à jour...",
                           "status:Téléchargement terminé, installation en cours...", "button:Installation.../off",
                           "status:Préparation de l'installation...", "button:Installation.../off",
                           "status:Vérification du lecteur...", "status:Installation: 42.7%",
                           "status:Installation: 85.3%", "status:Installation: 100.0%",
                           "status:Installation terminée, reconnexion...", "completed"}));
    EXPECT_EQ(reader->sinceStartCommand(), wire(firmware));
    EXPECT_EQ(windowShown, 0);
    // Unlike the startup flow, the manual flow logs only the installation steps.
    EXPECT_EQ(logLines(),
              (QStringList{"Checking the reader before the update installation: expected S/N 7001234, version 2.10",
                           "Update installation started from file: " + downloaded() + " - reader S/N 7001234, version 2.10",
                           "Update installation completed - reader S/N 7001234"}));
}

TEST_F(UpdateFlowsTest, ManualDownloadFailureAndAVanishedWindow)
{
    viewExists = true;
    serveUpdate();
    // cutOff makes the server break off the 40000-byte body, so the download fails mid-body rather
    // than with an HTTP status.
    server->setResponse(kFirmwarePath, {200, QByteArray(40000, 'x'), "application/octet-stream",
                                        HttpsTestServer::Mode::cutOff});
    alerts.answer(QStringLiteral("Oui"));
    flows->updateButtonClicked();
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(alerts.shown[1].style, AlertStyle::critical);
    EXPECT_EQ(alerts.shown[1].message, QStringLiteral("Erreur de téléchargement"));
    // Only the prefix is fixed; the rest is the network error's text.
    EXPECT_TRUE(alerts.shown[1].informative.startsWith(QStringLiteral("Erreur de téléchargement: ")));
    // mid(2) skips the check's two button changes that come before the offer.
    EXPECT_EQ(view.events.mid(2), (QStringList{"button:Téléchargement.../off", "status:Téléchargement de la mise à jour...",
                                               "button:" + kIdle + "/on", "status:Erreur lors du téléchargement"}));
    EXPECT_TRUE(reader->received().isEmpty());
    EXPECT_FALSE(QFile::exists(downloaded())) << "a cut download is never stored";

    // The window's controller gone when "Oui" is chosen: no download.
    serveUpdate();
    const std::size_t requests = server->requests().size();
    view.events.clear();
    alerts.answer(QStringLiteral("Oui"));
    flows->updateButtonClicked();
    // Cleared after the click but before the scripted answer is handled; from here on the view
    // records nothing.
    viewExists = false;
    ASSERT_TRUE(settle(3));
    loop.runPending();
    // One more request only: the query, with no download.
    EXPECT_EQ(server->requests().size(), requests + 1);
    EXPECT_EQ(view.events, QStringList{"button:Vérification.../off"});
}

TEST_F(UpdateFlowsTest, FailedInstallationsRestoreTheButton)
{
    viewExists = true;
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(firmware);
    }

    // Unreadable file: nothing reaches the reader, not even the start command.
    flows->settingsDidRequestUpdateInstall(dir.filePath(QStringLiteral("missing.bin")));
    // One alert: the file error.
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(alerts.last().message, QStringLiteral("Erreur"));
    EXPECT_EQ(alerts.last().informative, QStringLiteral("Impossible de lire le fichier de mise à jour"));
    EXPECT_EQ(view.events, (QStringList{"button:Installation.../off", "status:Vérification du lecteur...",
                                        "status:Erreur: Fichier de mise à jour non lisible", "button:" + kIdle + "/on"}));
    EXPECT_TRUE(reader->sinceStartCommand().isEmpty());
    EXPECT_FALSE(flows->isInstalling());

    // A block that cannot be written: stop there, no end command, button back to idle, an alert
    // with the byte reached and a warning in the log.
    view.events.clear();
    // Holds the worker at its second pause, after two 256-byte blocks, as the error offset 512
    // shows.
    gate.holdAfter(2);
    flows->settingsDidRequestUpdateInstall(file);
    ASSERT_TRUE(waitAdvancing(loop, [&] { return gate.holding(); }));
    // A second request while the worker runs is refused and changes nothing.
    flows->settingsDidRequestUpdateInstall(file);
    EXPECT_TRUE(console.contains("⚠️ A reader update is already being installed; ignoring the request for " + file));
    // Closing the port while the worker is held makes its next block write fail once it is
    // released.
    link.disconnect(false);
    gate.release();
    // Two alerts: the missing-file error and this failure.
    ASSERT_TRUE(settle(2));
    loop.runPending();
    EXPECT_EQ(view.events, (QStringList{"button:Installation.../off", "status:Vérification du lecteur...",
                                        "status:Installation: 42.7%", "status:Installation: 85.3%",
                                        "status:Erreur d'envoi à l'offset 512", "button:" + kIdle + "/on"}));
    // The 13-byte start command plus 1024 hex characters, i.e. the 512 bytes sent before the
    // failure; awaited because the reader reads asynchronously.
    ASSERT_TRUE(waitAdvancing(loop, [&] { return reader->sinceStartCommand().size() >= 13 + 1024; }));
    // Exact equality also shows that no further block and no end command reached the reader.
    EXPECT_EQ(reader->sinceStartCommand(), "$UPDATE_ON\r\r\n" + firmware.left(512).toHex().toUpper());
    // A failed transfer does not set the flag that skips the next startup check.
    EXPECT_FALSE(flows->justUpdatedReader());
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.last().style, AlertStyle::critical);
    EXPECT_EQ(alerts.last().message, QStringLiteral("Échec de la mise à jour"));
    EXPECT_TRUE(alerts.last().informative.contains(QStringLiteral("à l'octet 512 sur 600"))) << alerts.last().informative.toStdString();
    EXPECT_TRUE(warnings().contains(
        QStringLiteral("Reader update installation failed at byte 512 of 600 - reader S/N 7001234 left in update mode")))
        << warnings().join(u'\n').toStdString();

    // No open port: an alert, nothing sent, button back to idle.
    view.events.clear();
    // The link is still closed from the failed transfer, so this request fails at once.
    flows->settingsDidRequestUpdateInstall(file);
    loop.runPending();
    EXPECT_EQ(alerts.last().message, QStringLiteral("Erreur"));
    EXPECT_EQ(alerts.last().informative, QStringLiteral("Aucune connexion active pour installer la mise à jour"));
    // Only the idle button is recorded: without a port, no installing or checking step is shown.
    EXPECT_EQ(view.events, QStringList{"button:" + kIdle + "/on"});
}

} // namespace
} // namespace ombrix
