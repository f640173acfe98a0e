/*
 * Runs the download module as a child process and turns the hex text it leaves into picture files.
 * start removes an earlier hex file and stamps its path, launches the interpreter with the script,
 * and arms the time-out. processEnded then either reports why the module was ended, or hands
 * conversion to a worker thread whose result is posted back and delivered by finish. finished_ is
 * moved out before it is called, so each run reports at most once. cancelPending_ covers the
 * moment before the process exists and converting_ the time after it has ended; stop ends the
 * group, joins the worker and drops the callback.
 */
#include "image/ExternalModuleRunner.h"

#include "core/Console.h"
#include "core/Text.h"
#include "core/UniqueFd.h"
#include "image/ImageFiles.h"
#include "image/RawImage.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix {

namespace {

// Milliseconds waited after SIGTERM, and again after SIGKILL, for the process to end.
constexpr int terminateWaitMs = 1000;

const QString kNoFile = QStringLiteral("Erreur: le module externe n'a laissé aucune image");

// At most limit + 1 bytes of a regular file of the folder, never reached through a link; nothing
// when it cannot be read.
std::optional<QByteArray> readBounded(int folder, const QString& name, qint64 limit)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place; O_NOFOLLOW refuses
    // a symbolic link as the last component.
    UniqueFd fd(::openat(folder, QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat info {};
    // Only a regular file is read; a device or FIFO is refused once opened.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    QByteArray data;
    char buffer[65536];
    // Reading stops as soon as more than limit bytes are held, which the caller treats as too
    // large; the last read can go past limit by up to one buffer.
    while (data.size() <= limit) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            return data;
        if (n < 0) {
            // An interrupted read is retried rather than taken as failure.
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        data.append(buffer, n);
    }
    return data;
}

} // namespace

ExternalModuleRunner::ExternalModuleRunner(MainLoop& loop, std::function<ExternalModuleCommand()> command, Report report)
    : loop_(loop), command_(std::move(command)), report_(std::move(report))
{
}

ExternalModuleRunner::~ExternalModuleRunner()
{
    // Ends a running module and joins the worker before the members are destroyed.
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
    // lstat stamps a link as itself, not its target; a missing path gives a stamp with exists
    // false.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    // A file rewritten or replaced after the stamp normally differs in inode, size or one of the
    // two nanosecond times.
    return {true,
            info.st_dev,
            info.st_ino,
            static_cast<qint64>(info.st_size),
            static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
            static_cast<qint64>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

void ExternalModuleRunner::start(Finished finished)
{
    // Read before stop, which resets the flag.
    const bool cancelled = cancelPending_;
    stop();
    // Set after stop, because stop drops the callback.
    finished_ = std::move(finished);
    outcome_.reset();
    endReason_.clear();
    if (cancelled) {
        // Cancelled before it started: it never runs, and the link gets its port back at once.
        finish(Outcome{std::nullopt, QStringLiteral("Téléchargement de l'image annulé"), 0});
        return;
    }
    // A hex file of an earlier run must never pass for this run's picture: it is removed, and
    // should that fail, only a file that changed from it counts afterwards.
    const QString hexPath = hexFilePath();
    ::unlink(QFile::encodeName(hexPath).constData());
    // Stamped after the unlink, so normally exists is false and any hex file found later counts.
    hexBeforeStart_ = stampOf(hexPath);

    // An empty command is used when no provider was given.
    const ExternalModuleCommand command = command_ ? command_() : ExternalModuleCommand {};
    process_ = std::make_unique<QProcess>();
    process_->setProgram(command.interpreterPath);
    process_->setArguments({command.scriptPath});
    // Its output means nothing to us and must never fill a pipe and stall it.
    process_->setStandardInputFile(QProcess::nullDevice());
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(QProcess::nullDevice());
    // A group of its own, so that everything it starts ends with it.
    process_->setChildProcessModifier([] { ::setpgid(0, 0); });
    QProcess* process = process_.get();
    // Only a failure to start is reported here, as started false; other errors still end with
    // finished, which runs processEnded.
    QObject::connect(process, &QProcess::errorOccurred, process, [this, process](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        Finished done = std::move(finished_);
        finished_ = nullptr;
        if (done)
            done(false, process->errorString());
    });
    QObject::connect(process, &QProcess::finished, process, [this](int, QProcess::ExitStatus) { processEnded(); });
    process_->start(QIODevice::NotOpen);
    // With setpgid(0, 0) in the child, its pid is also its group id, which kill(-group_)
    // addresses.
    if (process_->state() != QProcess::NotRunning)
        group_ = static_cast<pid_t>(process_->processId());
    if (command.timeoutSeconds > 0)
        timeout_ = loop_.oneShot(command.timeoutSeconds, lifetime_.guard([this, seconds = command.timeoutSeconds] {
            endGroup(QStringLiteral("Erreur: le module externe n'a pas terminé en %1 s").arg(seconds));
        }));
}

bool ExternalModuleRunner::isRunning() const
{
    // converting_ keeps the runner busy while the worker decodes after the process has exited.
    return (process_ && process_->state() != QProcess::NotRunning) || converting_;
}

void ExternalModuleRunner::cancel()
{
    if (process_ && process_->state() != QProcess::NotRunning) {
        endGroup(QStringLiteral("Téléchargement de l'image annulé"));
        return;
    }
    // Before start, the next start finishes at once as cancelled; a cancel during conversion
    // changes nothing.
    if (!converting_)
        cancelPending_ = true;
}

// Ends the module's whole group: a polite request first, then a kill. The process's end then
// runs processEnded as for any end.
void ExternalModuleRunner::endGroup(const QString& reason)
{
    if (!process_ || process_->state() == QProcess::NotRunning)
        return;
    consoleLine(QStringLiteral("🛑 Ending the external image module's process group: %1").arg(reason));
    // Set before any signal, so processEnded reports this reason instead of converting the hex
    // file.
    endReason_ = reason;
    if (group_ > 0)
        ::kill(-group_, SIGTERM);
    // Blocks the main thread up to a second per stage; finished may be emitted inside the wait and
    // run processEnded there.
    if (!process_->waitForFinished(terminateWaitMs)) {
        if (group_ > 0)
            ::kill(-group_, SIGKILL);
        process_->waitForFinished(terminateWaitMs);
    }
}

void ExternalModuleRunner::processEnded()
{
    timeout_.cancel();
    // Whatever the module left running of its own goes with it.
    if (group_ > 0)
        ::kill(-group_, SIGKILL);
    group_ = 0;
    if (!endReason_.isEmpty()) {
        const QString reason = endReason_;
        // Posted, so the request hears of the end on a later loop turn, outside the signal
        // handler.
        loop_.post(lifetime_.guard([this, reason] { finish(Outcome{std::nullopt, reason, 0}); }));
        return;
    }
    converting_ = true;
    // An earlier worker must have ended before worker_ is replaced.
    joinWorker();
    const FileStamp before = hexBeforeStart_;
    // The worker only receives the stamp by value; the posted task checks the token on the main
    // loop before calling finish.
    const std::weak_ptr<char> alive = lifetime_.token();
    MainLoop& loop = loop_;
    worker_ = std::jthread([this, before, alive, &loop] {
        Outcome outcome = convertHexFile(before);
        loop.post([this, alive, outcome = std::move(outcome)] {
            if (alive.lock())
                finish(outcome);
        });
    });
}

void ExternalModuleRunner::finish(Outcome outcome)
{
    converting_ = false;
    cancelPending_ = false;
    outcome_ = std::move(outcome);
    // Moved out and cleared before the call, so a callback that starts a new run does not destroy
    // the function while it runs.
    Finished done = std::move(finished_);
    finished_ = nullptr;
    if (done)
        done(true, {});
}

void ExternalModuleRunner::joinWorker()
{
    if (worker_.joinable())
        worker_.join();
}

void ExternalModuleRunner::stop()
{
    cancelPending_ = false;
    if (process_) {
        // Signals are cut first, so ending the process here runs neither processEnded nor the
        // start-failure callback.
        QObject::disconnect(process_.get(), nullptr, nullptr, nullptr);
        if (process_->state() != QProcess::NotRunning) {
            if (group_ > 0)
                ::kill(-group_, SIGTERM);
            if (!process_->waitForFinished(terminateWaitMs)) {
                if (group_ > 0)
                    ::kill(-group_, SIGKILL);
                // QProcess's own kill also covers a process whose group id was never recorded.
                process_->kill();
                process_->waitForFinished(terminateWaitMs);
            }
        }
        if (group_ > 0)
            ::kill(-group_, SIGKILL);
        group_ = 0;
        process_.reset();
    }
    timeout_.cancel();
    joinWorker();
    converting_ = false;
    // A stopped run never calls its Finished.
    finished_ = nullptr;
}

ExternalModuleRunner::Outcome ExternalModuleRunner::convertHexFile(const FileStamp& before)
{
    const QString hexPath = hexFilePath();
    UniqueFd folder;
    // A scratch folder that is a link or belongs to another user is refused.
    if (!openOwnFolder(QFileInfo(hexPath).path(), folder))
        return {std::nullopt, QStringLiteral("Erreur: le dossier %1 n'est pas utilisable").arg(scratchDirectory()), 0};
    const FileStamp stamp = stampOf(hexPath);
    std::optional<QByteArray> data;
    // A file matching the stamp taken before the start is left over from an earlier run and is
    // treated as absent.
    if (stamp.exists && stamp != before)
        data = readBounded(folder.get(), QFileInfo(hexPath).fileName(), kMaxHexFileSize);
    if (!data) {
        consoleLine(QStringLiteral("❌ External module did not create expected hex file"));
        return {std::nullopt, kNoFile, 0};
    }
    // More than the limit means readBounded stopped early to show the file is too big.
    if (data->size() > kMaxHexFileSize) {
        consoleLine(QStringLiteral("❌ The external module's hex file is larger than %1 bytes: not read").arg(kMaxHexFileSize));
        return {std::nullopt, QStringLiteral("Erreur: le fichier de l'image du module externe est trop grand"), 0};
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(*data);
    // Text that is not valid UTF-8 is handled like a missing file.
    if (decoder.hasError()) {
        consoleLine(QStringLiteral("❌ External module did not create expected hex file"));
        return {std::nullopt, kNoFile, 0};
    }
    // Hex digits come in pairs: 2000 characters report 1000 bytes.
    consoleLine(QStringLiteral("✅ External module completed - processing %1 bytes").arg(graphemeCount(text) / 2));
    const QByteArray bytes = decodeHexPairs(text);
    const QString pngPath = pngFilePath();
    if (!createImageFiles(bytes, pngPath, bmpFilePath()))
        return {std::nullopt, QStringLiteral("Erreur: Impossible de charger l'image"), 0};
    // decodedBytes is what the hex held, which may differ from one picture's size.
    return {pngPath, QString(), bytes.size()};
}

std::optional<QString> ExternalModuleRunner::processExternalImageData()
{
    // Without an outcome, as on a second call for the same run, the missing-file failure is
    // reported.
    const Outcome outcome = outcome_.value_or(Outcome{std::nullopt, kNoFile, 0});
    outcome_.reset();
    // The report comes before the return, so it precedes the request's own use of the path.
    if (report_)
        report_(outcome);
    return outcome.png;
}

} // namespace ombrix
