#include "image/ExternalModuleRunner.h"

#include "core/Console.h"
#include "core/Text.h"
#include "core/UniqueFd.h"
#include "image/ImageFiles.h"
#include "image/RawImage.h"

#include <QFile>
#include <QProcess>
#include <QStringDecoder>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix {

namespace {

constexpr int terminateWaitMs = 2000;

// The whole file, never reached through a symbolic link; nothing when it cannot be read.
std::optional<QByteArray> readFileNoFollow(const QString& path)
{
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    QByteArray data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            return data;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        data.append(buffer, n);
    }
}

} // namespace

ExternalModuleRunner::ExternalModuleRunner(std::function<ExternalModuleCommand()> command) : command_(std::move(command))
{
}

ExternalModuleRunner::~ExternalModuleRunner()
{
    stop();
}

QString ExternalModuleRunner::hexFilePath()
{
    return scratchFile(QStringLiteral("received_hex.txt"));
}

QString ExternalModuleRunner::pngFilePath()
{
    return scratchFile(QStringLiteral("received_image.png"));
}

QString ExternalModuleRunner::bmpFilePath()
{
    return scratchFile(QStringLiteral("received_image.bmp"));
}

ExternalModuleRunner::FileStamp ExternalModuleRunner::stampOf(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return {true,
            info.st_dev,
            info.st_ino,
            static_cast<qint64>(info.st_size),
            static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
            static_cast<qint64>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

void ExternalModuleRunner::start(Finished finished)
{
    stop();
    // A hex file of an earlier run must never pass for this run's picture: it is removed, and
    // should that fail, only a file that changed from it counts afterwards.
    const QString hexPath = hexFilePath();
    ::unlink(QFile::encodeName(hexPath).constData());
    hexBeforeStart_ = stampOf(hexPath);

    const ExternalModuleCommand command = command_ ? command_() : ExternalModuleCommand {};
    process_ = std::make_unique<QProcess>();
    process_->setProgram(command.interpreterPath);
    process_->setArguments({command.scriptPath});
    // Its output means nothing to us and must never fill a pipe and stall it.
    process_->setStandardInputFile(QProcess::nullDevice());
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(QProcess::nullDevice());
    QProcess* process = process_.get();
    QObject::connect(process, &QProcess::errorOccurred, process, [process, finished](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finished(false, process->errorString());
    });
    QObject::connect(process, &QProcess::finished, process, [finished](int, QProcess::ExitStatus) { finished(true, {}); });
    process_->start(QIODevice::NotOpen);
}

bool ExternalModuleRunner::isRunning() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

void ExternalModuleRunner::stop()
{
    if (!process_)
        return;
    QObject::disconnect(process_.get(), nullptr, nullptr, nullptr);
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(terminateWaitMs)) {
            process_->kill();
            process_->waitForFinished(terminateWaitMs);
        }
    }
    process_.reset();
}

std::optional<QString> ExternalModuleRunner::processExternalImageData()
{
    const QString hexPath = hexFilePath();
    std::optional<QByteArray> data;
    const FileStamp stamp = stampOf(hexPath);
    if (stamp.exists && stamp != hexBeforeStart_)
        data = readFileNoFollow(hexPath);
    QString text;
    if (data) {
        QStringDecoder decoder(QStringDecoder::Utf8);
        text = decoder.decode(*data);
        if (decoder.hasError())
            data.reset();
    }
    if (!data) {
        consoleLine(QStringLiteral("❌ External module did not create expected hex file"));
        return std::nullopt;
    }
    consoleLine(QStringLiteral("✅ External module completed - processing %1 bytes").arg(graphemeCount(text) / 2));
    const QByteArray bytes = decodeHexPairs(text);
    const QString pngPath = pngFilePath();
    if (!createImageFiles(bytes, pngPath, bmpFilePath()))
        return std::nullopt;
    return pngPath;
}

} // namespace ombrix
