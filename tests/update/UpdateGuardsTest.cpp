// The guards around an installation: the right reader, one question at a time, no check on a
// version the reader never gave, and a trace of every installation that did not end well.
#include "UpdateFlowsFixture.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

using namespace test;

TEST_F(UpdateFlowsTest, FirmwareGoesOnlyToTheReaderItWasOfferedFor)
{
    struct Case {
        const char* name;
        QByteArray version;
        QByteArray serial;
        bool silent;
        QString told; // how the alert names the reader connected now
    };
    const Case cases[] = {
        {"another reader", "3.00", "7009999", false, "le lecteur connecté est le S/N 7009999 (version 3.00)"},
        {"same serial, other version", "3.00", "7001234", false, "le lecteur connecté est le S/N 7001234 (version 3.00)"},
        {"a reader that does not answer", "", "", true, "le lecteur connecté ne répond pas"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serveUpdate();
        alerts.answer(QStringLiteral("Oui"));
        // Offered for S/N 7001234 at 2.10 (what the controller knows); the reader on the line is
        // another one by the time the download has ended.
        reader->setIdentity(c.version, c.serial, c.silent);
        settleLink();
        reader->clear();
        const std::size_t before = alerts.shown.size();
        flows->checkReaderUpdateAtStartup();
        ASSERT_TRUE(settle(static_cast<int>(before) + 2));
        EXPECT_TRUE(reader->sinceStartCommand().isEmpty()) << "no byte of the firmware for another reader";
        EXPECT_EQ(alerts.last().message, QStringLiteral("Mise à jour annulée"));
        EXPECT_TRUE(alerts.last().informative.contains(QStringLiteral("S/N 7001234 (version 2.10)")));
        EXPECT_TRUE(alerts.last().informative.contains(c.told)) << alerts.last().informative.toStdString();
        EXPECT_TRUE(warnings().last().startsWith(
            QStringLiteral("Update installation refused: offered for reader S/N 7001234 (version 2.10)")));
        EXPECT_EQ(view.events.last(), "button:" + kIdle + "/on");
        EXPECT_FALSE(flows->isBusy());
    }
    // The reader it was offered for gets it.
    reader->setIdentity("2.10", "7001234");
    serveUpdate();
    alerts.answer(QStringLiteral("Oui"));
    flows->checkReaderUpdateAtStartup();
    ASSERT_TRUE(waitAdvancing(loop, [&] { return reader->sinceStartCommand().size() >= wire(firmware).size(); }));
    EXPECT_EQ(reader->sinceStartCommand(), wire(firmware));
}

TEST_F(UpdateFlowsTest, AnInterruptedInstallationIsLoggedWithTheBytesSent)
{
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(firmware);
    }
    gate.holdAfter(1);
    flows->settingsDidRequestUpdateInstall(file);
    ASSERT_TRUE(waitAdvancing(loop, [&] { return gate.holding(); }));
    EXPECT_TRUE(flows->isInstalling());
    flows->stopTransfer(QStringLiteral("SIGTERM"));
    EXPECT_FALSE(flows->isInstalling());
    EXPECT_TRUE(warnings().contains(QStringLiteral(
        "Reader update interrupted by SIGTERM: reader S/N 7001234 was left in update mode after 256 of 600 bytes sent")))
        << warnings().join(u'\n').toStdString();
    ASSERT_TRUE(waitAdvancing(loop, [&] { return reader->sinceStartCommand().size() >= 13 + 512; }));
    EXPECT_FALSE(reader->sinceStartCommand().contains("$UPDATE_OFF"));

    // Nothing running any more: nothing more to report.
    const qsizetype before = warnings().size();
    flows->stopTransfer(QStringLiteral("Quitter"));
    EXPECT_EQ(warnings().size(), before);
}

TEST_F(UpdateFlowsTest, OneQuestionAtATimeAndNoCheckWithoutARealVersion)
{
    serveUpdate();
    // The reader reconnects while the question is open: its check asks nothing more.
    int nested = 0;
    alerts.whileOpen = [&](const ScriptedAlerts::Shown& shown) {
        if (shown.message != QStringLiteral("Mise à jour du lecteur disponible") || nested++ > 0)
            return;
        flows->checkReaderUpdateAtStartup();
        flows->updateButtonClicked();
        loop.runPending();
    };
    alerts.answer(QStringLiteral("Non"));
    flows->checkReaderUpdateAtStartup();
    ASSERT_TRUE(settle(1));
    loop.runPending();
    alerts.whileOpen = nullptr;
    EXPECT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(queries(), 1);
    EXPECT_TRUE(console.contains(
        QStringLiteral("🔄 Vérification automatique ignorée - une mise à jour du lecteur est déjà en cours")));

    // A version the reader never gave (the default put in its place) is not checked.
    versionAnswered = false;
    session.setIdentity(session.serialNumber(), QStringLiteral("1.00"));
    flows->checkReaderUpdateAtStartup();
    loop.runPending();
    EXPECT_EQ(queries(), 1);
    EXPECT_TRUE(console.contains(QStringLiteral("🔄 Vérification automatique ignorée - le lecteur n'a pas donné sa version "
                                                "ou son numéro de série (v1.00 n'est qu'une valeur par défaut)")));
    flows->updateButtonClicked();
    EXPECT_EQ(alerts.last().informative,
              QStringLiteral("Impossible de vérifier les mises à jour. Aucun dispositif connecté ou version inconnue."));
    EXPECT_EQ(queries(), 1);
}

TEST_F(UpdateFlowsTest, ServiceTextsAreCutAndNetworkFailuresToldInFrench)
{
    viewExists = true;
    const QByteArray longText(20000, 'E');
    server->setResponse(kQuery, {200, R"({"code_erreur":9,"msg_erreur":")" + longText + R"("})", "application/json"});
    flows->updateButtonClicked();
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(alerts.last().informative, QString(500, u'E') + QStringLiteral("…"));

    // A download cut short without a length is a failure in the user's words; the detail is logged.
    serveUpdate();
    server->setResponse(kFirmwarePath, {200, firmware, "application/octet-stream", HttpsTestServer::Mode::unframedCut});
    alerts.answer(QStringLiteral("Oui"));
    flows->updateButtonClicked();
    ASSERT_TRUE(settle(3));
    EXPECT_EQ(alerts.last().informative,
              QStringLiteral("Erreur de téléchargement: la réponse du serveur est incomplète."));
    EXPECT_TRUE(warnings().last().startsWith(QStringLiteral("Firmware download failed: ")));
    EXPECT_FALSE(QFile::exists(downloaded()));
    EXPECT_TRUE(reader->sinceStartCommand().isEmpty());
}

} // namespace
} // namespace ombrix
