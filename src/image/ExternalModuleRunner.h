#pragma once

#include "serial/ExternalImageModule.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

class QProcess;

namespace ombrix {

// How the external download module is started: the interpreter, given the script as its one
// argument.
struct ExternalModuleCommand {
    QString interpreterPath;
    QString scriptPath;
};

// Runs the maker's picture download module as a child process (an argument list, no shell, its
// output discarded), watched through the process's signals on the main thread, and turns the hex
// file it leaves in the scratch folder into the PNG and BMP files of the picture.
class ExternalModuleRunner final : public ExternalImageModule {
public:
    // command is asked at every start, so a changed setting applies to the next request.
    explicit ExternalModuleRunner(std::function<ExternalModuleCommand()> command);
    ~ExternalModuleRunner() override;
    ExternalModuleRunner(const ExternalModuleRunner&) = delete;
    ExternalModuleRunner& operator=(const ExternalModuleRunner&) = delete;

    void start(Finished finished) override;
    bool isRunning() const override;
    void stop() override;
    std::optional<QString> processExternalImageData() override;

    static QString hexFilePath();
    static QString pngFilePath();
    static QString bmpFilePath();

private:
    // What identifies one version of a file: a file rewritten or replaced differs in one of these.
    struct FileStamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        qint64 size = 0;
        qint64 modified = 0; // nanoseconds
        qint64 changed = 0;  // nanoseconds
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp stampOf(const QString& path);

    std::function<ExternalModuleCommand()> command_;
    std::unique_ptr<QProcess> process_;
    FileStamp hexBeforeStart_;
};

} // namespace ombrix
