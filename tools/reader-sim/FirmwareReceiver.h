#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// The reader's firmware update mode, as the simulator plays it: after "$UPDATE_ON" every byte is
// hexadecimal text of the new firmware until "$UPDATE_OFF"; then the firmware is stored, the
// reader goes away as if restarting and comes back a little later with its new version.
namespace readersim {

struct FirmwareOptions {
    std::string outputPath;     // where the received firmware is written (nothing when empty)
    std::string nextVersion;    // the version answered after the restart (unchanged when empty)
    double restartSeconds = 2;  // how long the restart keeps the reader away
};

// Takes --firmware-out FILE, --next-version V and --restart-delay SECONDS. Returns whether arg
// was one of them; ok turns false when its value is missing or wrong.
bool parseFirmwareOption(const std::string& arg, const std::function<bool(std::string&)>& value,
                         FirmwareOptions& options, bool& ok);
extern const char* const kFirmwareUsage;

class FirmwareReceiver {
public:
    using Clock = std::chrono::steady_clock;

    explicit FirmwareReceiver(FirmwareOptions options) : options_(std::move(options)) {}

    const FirmwareOptions& options() const { return options_; }
    bool receiving() const { return receiving_; }

    // The start command was received: what follows is firmware.
    void begin();
    // Takes the update-mode bytes at the front of buffer. Returns true once the end command has
    // been taken (the rest of the buffer is left); false while more bytes are needed.
    bool consume(std::string& buffer);
    // Stores the received firmware and describes what came.
    std::string finish();

    // When the restarted reader comes back; set by restartLater(), cleared by takeRestart().
    void restartLater() { restartAt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.restartSeconds)); }
    std::optional<Clock::time_point> restartAt() const { return restartAt_; }
    bool takeRestart();

private:
    FirmwareOptions options_;
    bool receiving_ = false;
    std::string firmware_;
    int pendingNibble_ = -1;
    std::size_t invalid_ = 0;
    std::string marker_; // "$..." while an end command may be arriving
    std::optional<Clock::time_point> restartAt_;
};

} // namespace readersim
