/*
 * Makes a test authority, a server certificate it signs, and an untrusted self-signed certificate
 * by running the openssl command-line tool in a temporary folder that lives as long as the object.
 * The constructor does all the work. ok() and error() report the outcome, and the path accessors
 * name files that exist only when ok() is true.
 */
#pragma once

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace ombrix::test {

// Certificates made at test time with the openssl tool: a test authority, a server certificate it
// signed for 127.0.0.1 and localhost, and a self-signed certificate for the same names that
// nobody trusts. Elliptic-curve keys keep the making quick.
class TestCertificates {
public:
    TestCertificates()
    {
        // Without a folder ok_ stays false, and error() gives the reason.
        if (!dir_.isValid()) {
            error_ = QStringLiteral("no temporary folder");
            return;
        }
        QFile extensions(path(QStringLiteral("server.ext")));
        if (!extensions.open(QIODevice::WriteOnly)
            || extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
                   < 0) {
            error_ = QStringLiteral("cannot write the extension file");
            return;
        }
        extensions.close();
        // The arguments shared by every req step: a new P-256 key written without a pass phrase
        // (-nodes), so tests load it directly.
        const QStringList newKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                    QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        // The four steps run in order, and && stops at the first failure, leaving error_ as
        // openssl() set it. The authority must exist before the x509 step signs server.csr with
        // ca.key. -CAcreateserial writes a serial file next to the authority. Each certificate is
        // valid for two days.
        ok_ = openssl(QStringList{"req", "-x509"} + newKey
                      + QStringList{"-keyout", path("ca.key"), "-out", authorityFile(), "-days", "2", "-subj",
                                    "/CN=OMBRIX Monitor test authority", "-addext",
                                    "basicConstraints=critical,CA:TRUE", "-addext",
                                    "keyUsage=critical,keyCertSign,cRLSign"})
              && openssl(QStringList{"req"} + newKey
                         + QStringList{"-keyout", serverKey(), "-out", path("server.csr"), "-subj", "/CN=127.0.0.1"})
              && openssl({"x509", "-req", "-in", path("server.csr"), "-CA", authorityFile(), "-CAkey", path("ca.key"),
                          "-CAcreateserial", "-out", serverCertificate(), "-days", "2", "-extfile",
                          path("server.ext")})
              && openssl(QStringList{"req", "-x509"} + newKey
                         + QStringList{"-keyout", selfSignedKey(), "-out", selfSignedCertificate(), "-days", "2",
                                       "-subj", "/CN=127.0.0.1", "-addext",
                                       "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    }

    bool ok() const { return ok_; }
    const QString& error() const { return error_; }

    QString authorityFile() const { return path(QStringLiteral("ca.pem")); }
    QString serverCertificate() const { return path(QStringLiteral("server.pem")); }
    QString serverKey() const { return path(QStringLiteral("server.key")); }
    QString selfSignedCertificate() const { return path(QStringLiteral("self-signed.pem")); }
    QString selfSignedKey() const { return path(QStringLiteral("self-signed.key")); }

private:
    QString path(const QString& name) const { return dir_.filePath(name); }

    // Runs one openssl command and waits up to 60 seconds. A failure to start, a timeout, a crash
    // or a nonzero exit puts the command line, Qt's error text and the tool's output into error_
    // and returns false.
    bool openssl(const QStringList& arguments)
    {
        QProcess process;
        // Merging the channels lets readAll() collect openssl's error messages together with its
        // normal output.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            error_ = QStringLiteral("openssl %1 failed: %2%3")
                         .arg(arguments.join(u' '), process.errorString(), QString::fromLocal8Bit(process.readAll()));
            return false;
        }
        return true;
    }

    QTemporaryDir dir_;
    // Stays false until all four steps succeed.
    bool ok_ = false;
    QString error_;
};

} // namespace ombrix::test
