// ombrix-update-server-sim: the maker's firmware update service on 127.0.0.1, for the
// demonstration and for trying reader updates by hand. It makes its own test certificate
// authority (written to --ca-out, for OMBRIX_EXTRA_CA_FILE) and offers one firmware file to every
// reader whose version is not the latest one (--latest, or the first line of --latest-file read
// at each query, so a demonstration can publish a new version while it runs). It runs until
// SIGTERM or SIGINT.

#include "testkit/HttpsTestServer.h"
#include "testkit/TestCertificates.h"

#include <QCoreApplication>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <pthread.h>

namespace {

void say(const QString& line)
{
    std::printf("update-server-sim: %s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "usage: ombrix-update-server-sim --firmware FILE (--latest VERSION | --latest-file FILE) "
                         "--ca-out FILE\n"
                         "  --firmware FILE     the firmware offered to readers\n"
                         "  --latest VERSION    readers with this version are told they are up to date\n"
                         "  --latest-file FILE  the same, read from the file's first line at each query\n"
                         "  --ca-out FILE       where the test certificate authority is written (PEM)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // The signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    QCoreApplication app(argc, argv);
    QString firmwarePath, latest, latestFile, caOut;
    const QStringList arguments = app.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--firmware")
            firmwarePath = arguments[i + 1];
        else if (arguments[i] == "--latest")
            latest = arguments[i + 1];
        else if (arguments[i] == "--latest-file")
            latestFile = arguments[i + 1];
        else if (arguments[i] == "--ca-out")
            caOut = arguments[i + 1];
        else
            return usage();
    }
    if (firmwarePath.isEmpty() || latest.isEmpty() == latestFile.isEmpty() || caOut.isEmpty() || arguments.size() % 2 == 0)
        return usage();
    QFile firmwareFile(firmwarePath);
    if (!firmwareFile.open(QIODevice::ReadOnly)) {
        say("cannot read " + firmwarePath);
        return 1;
    }
    const QByteArray firmware = firmwareFile.readAll();

    ombrix::test::TestCertificates certificates;
    if (!certificates.ok()) {
        say("cannot make certificates: " + certificates.error());
        return 1;
    }
    QFile::remove(caOut);
    if (!QFile::copy(certificates.authorityFile(), caOut)) {
        say("cannot write " + caOut);
        return 1;
    }
    using Server = ombrix::test::HttpsTestServer;
    Server server(certificates.serverCertificate(), certificates.serverKey());
    if (!server.listening()) {
        say("cannot listen: " + server.error());
        return 1;
    }
    const auto latestVersion = [latest, latestFile] {
        if (latestFile.isEmpty())
            return latest;
        QFile file(latestFile);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readLine()).trimmed() : QString();
    };
    const QString fileUrl = QStringLiteral("/maj/firmware.bin");
    server.setHandler([firmware, fileUrl, latestVersion](const Server::Request& request) -> std::optional<Server::Response> {
        say(QString::fromLatin1(request.method) + " " + request.target);
        if (request.path == QLatin1String("/fichiers/ombrix/maj.php")) {
            const QString latest = latestVersion();
            const QString version = request.query.startsWith("sw=") ? request.query.mid(3) : QString();
            const bool newer = version != latest;
            const QString body = QStringLiteral(R"({"code_erreur":0,"msg_erreur":"%1","maj":"%2","url":"%3"})")
                                     .arg(newer ? "Mise à jour " + latest + " disponible" : QStringLiteral("À jour"),
                                          newer ? "true" : "false", newer ? fileUrl : QString());
            return Server::Response{200, body.toUtf8(), "application/json"};
        }
        if (request.path == "/fichiers/ombrix" + fileUrl)
            return Server::Response{200, firmware};
        return std::nullopt;
    });
    say("listening on " + server.baseUrl() + ", offering " + firmwarePath + " (" + QString::number(firmware.size())
        + " bytes) as the latest version");

    int signal = 0;
    sigwait(&stop, &signal);
    say("stopped");
    return 0;
}
