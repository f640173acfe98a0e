#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace ombrix {

// The maker's separate program that fetches the reader's picture while the link has released
// the port. The picture request starts it, is told on the main thread when it has ended, then has
// what it left turned into picture files.
class ExternalImageModule {
public:
    // started is false when the program could not be started; error then says why.
    using Finished = std::function<void(bool started, const QString& error)>;

    virtual ~ExternalImageModule() = default;

    virtual void start(Finished finished) = 0;
    virtual bool isRunning() const = 0;
    // Ends a module that still runs; its Finished is not called.
    virtual void stop() = 0;
    // Reads the picture the module left (a file from an earlier run does not count), writes the
    // PNG and BMP files and returns the PNG's location; nothing when there was no new picture or
    // its PNG could not be written.
    virtual std::optional<QString> processExternalImageData() = 0;
};

} // namespace ombrix
