#pragma once

#include "core/MainLoop.h"
#include "image/ExternalImageModule.h"
#include "image/RawImage.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <sys/types.h>

class QProcess;

namespace ombrix {

// How the external download module is started: the interpreter, given the script as its one
// argument, and the seconds it may run before it is ended.
struct ExternalModuleCommand {
    QString interpreterPath;
    QString scriptPath;
    double timeoutSeconds = 120;
};

// Runs the maker's picture download module as a child process in a process group of its own (an
// argument list, no shell, its output discarded). Time-out, cancel and stop end the whole group.
// Once the module has ended, a worker reads the hex file it left (never more than a picture's
// worth plus a margin), decodes it and writes the PNG and BMP files, off the main loop; only then
// is the picture request told the module has finished, so the link gets its port back in every case.
class ExternalModuleRunner final : public ExternalImageModule {
public:
    // What one run left: the PNG's path and the bytes its hex text held, or why there is none
    // (in the user's words).
    struct Outcome {
        std::optional<QString> png;
        QString failure;
        qsizetype decodedBytes = 0;
    };
    // Main thread, once per run, just before the request hears of the picture (or of its absence).
    using Report = std::function<void(const Outcome& outcome)>;

    // Bytes of hex file read at most: a whole picture's text and room for line breaks.
    static constexpr qint64 kMaxHexFileSize = 2 * kImageSize + 64 * 1024;

    // command is asked at every start, so a changed setting applies to the next request.
    ExternalModuleRunner(MainLoop& loop, std::function<ExternalModuleCommand()> command, Report report = {});
    ~ExternalModuleRunner() override;
    ExternalModuleRunner(const ExternalModuleRunner&) = delete;
    ExternalModuleRunner& operator=(const ExternalModuleRunner&) = delete;

    void start(Finished finished) override;
    bool isRunning() const override;
    void stop() override;
    std::optional<QString> processExternalImageData() override;
    // The user's "Annuler": ends the module's group; the link takes its port back as after any end.
    // Also valid in the moment between the request and the module's start.
    void cancel();

    static QString hexFilePath();
    static QString pngFilePath();
    static QString bmpFilePath();

    // Reads the hex file of the scratch folder (a file that existed before the run does not
    // count), decodes it and writes the picture files. Any thread.
    struct FileStamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        qint64 size = 0;
        qint64 modified = 0; // nanoseconds
        qint64 changed = 0;  // nanoseconds
        bool operator==(const FileStamp&) const = default;
    };
    static Outcome convertHexFile(const FileStamp& before);
    static FileStamp stampOf(const QString& path);

private:
    void processEnded();
    void endGroup(const QString& reason);
    void finish(Outcome outcome);
    void joinWorker();

    MainLoop& loop_;
    std::function<ExternalModuleCommand()> command_;
    Report report_;
    std::unique_ptr<QProcess> process_;
    pid_t group_ = 0; // the module's process group, 0 when none
    Finished finished_;
    Timer timeout_;
    QString endReason_; // set when we ended the module (time-out, cancel)
    bool cancelPending_ = false;
    bool converting_ = false;
    std::optional<Outcome> outcome_;
    FileStamp hexBeforeStart_;
    std::jthread worker_;
    LifetimeGuard lifetime_; // last member: posts of a destroyed runner do nothing
};

} // namespace ombrix
