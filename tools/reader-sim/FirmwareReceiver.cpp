/*
 * Parses the simulator's firmware options and receives the update-mode stream. begin() resets the
 * state, consume() turns pairs of hex digits into firmware bytes until the end command matches,
 * and finish() reports and stores what came. restartLater() and takeRestart() then time the
 * reader's absence. consume() keeps an odd digit and a partly arrived end command across calls, so
 * a command split over two reads is still recognised.
 */
#include "FirmwareReceiver.h"

#include "serial/ReaderWire.h"

#include <cstdio>
#include <cstdlib>

namespace readersim {

namespace {

const std::string kEndCommand = ombrix::wire::updateEnd;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

const char* const kFirmwareUsage =
    "  --firmware-out FILE     store the firmware received in update mode in FILE\n"
    "  --next-version V        version answered after an update's restart\n"
    "  --restart-delay SECONDS how long the reader stays away after an update (default 2)\n";

// Returns true for any of the three names even when the value is bad, so the caller stops looking
// and checks ok instead; every kind of failure prints the same message.
bool parseFirmwareOption(const std::string& arg, const std::function<bool(std::string&)>& value,
                         FirmwareOptions& options, bool& ok)
{
    std::string v;
    if (arg == "--firmware-out") {
        ok = value(v) && !v.empty();
        options.outputPath = v;
    } else if (arg == "--next-version") {
        ok = value(v) && !v.empty();
        options.nextVersion = v;
    } else if (arg == "--restart-delay") {
        ok = value(v);
        char* end = nullptr;
        // end stays null when no value was taken; ok is then already false and the check below
        // stops before reading end. "2.5" passes, while "2s" (end not at the terminator), "x" (end
        // at the start) and "-1" (negative) fail.
        options.restartSeconds = ok ? std::strtod(v.c_str(), &end) : 0;
        ok = ok && end != v.c_str() && !*end && options.restartSeconds >= 0;
    } else {
        return false;
    }
    if (!ok)
        std::fprintf(stderr, "ombrix-reader-sim: %s needs a value\n", arg.c_str());
    return true;
}

void FirmwareReceiver::begin()
{
    receiving_ = true;
    firmware_.clear();
    pendingNibble_ = -1;
    invalid_ = 0;
    marker_.clear();
}

bool FirmwareReceiver::consume(std::string& buffer)
{
    std::size_t i = 0;
    for (; i < buffer.size(); ++i) {
        const char c = buffer[i];
        if (!marker_.empty() || c == '$') {
            marker_ += c;
            if (marker_ == kEndCommand) {
                receiving_ = false;
                marker_.clear();
                buffer.erase(0, i + 1);
                return true;
            }
            // As soon as marker_ is no longer a prefix of the end command, all its characters
            // count as invalid: "$X" adds 2.
            if (kEndCommand.compare(0, marker_.size(), marker_) != 0) {
                invalid_ += marker_.size();
                marker_.clear();
            }
            continue;
        }
        const int nibble = hexValue(c);
        if (nibble < 0) {
            // The line end of the start command comes first; anything else is a fault.
            if (!(firmware_.empty() && pendingNibble_ < 0 && (c == '\r' || c == '\n')))
                ++invalid_;
            continue;
        }
        // The first digit of a pair waits in pendingNibble_, also across calls; the second
        // completes the byte, high nibble first: "3C" gives 0x3C.
        if (pendingNibble_ < 0) {
            pendingNibble_ = nibble;
        } else {
            firmware_.push_back(static_cast<char>(pendingNibble_ << 4 | nibble));
            pendingNibble_ = -1;
        }
    }
    buffer.clear();
    return false;
}

std::string FirmwareReceiver::finish()
{
    std::string report = "firmware received: " + std::to_string(firmware_.size()) + " bytes";
    // An odd digit left waiting counts as one more invalid character: "ABC" gives one byte and one
    // invalid character.
    if (invalid_ > 0 || pendingNibble_ >= 0)
        report += ", " + std::to_string(invalid_ + (pendingNibble_ >= 0 ? 1 : 0)) + " characters were not hexadecimal pairs";
    if (options_.outputPath.empty())
        return report;
    // The firmware is written to a side file and renamed only after a full write and close, so
    // outputPath is replaced only by a completely written firmware.
    const std::string temporary = options_.outputPath + ".part";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    const bool written = file && std::fwrite(firmware_.data(), 1, firmware_.size(), file) == firmware_.size();
    const bool closed = file && std::fclose(file) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), options_.outputPath.c_str()) != 0)
        return report + ", could not be written to " + options_.outputPath;
    return report + ", written to " + options_.outputPath;
}

bool FirmwareReceiver::takeRestart()
{
    // True at most once per restartLater(): the reset makes later calls false until the next
    // restart is scheduled.
    if (!restartAt_ || Clock::now() < *restartAt_)
        return false;
    restartAt_.reset();
    return true;
}

} // namespace readersim
