/*
 * Builds the text of an in-band picture and writes it to the terminal without blocking. start()
 * parses the /picture command, reads or draws the picture and keeps its whole text. pump(), called
 * again by the main loop, writes from sent_ onwards and returns the pause before the next call, so
 * the transfer runs alongside scans and answers. active() stays true while text_ has bytes not yet
 * written.
 */
#include "PictureSender.h"
#include "Say.h"

#include "serial/ReaderWire.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSide = ombrix::wire::imageWidth; // the picture is square
// Bytes per write() call, and hex digits per line, which is 32 pixels.
constexpr std::size_t kChunk = 64;
constexpr std::size_t kLineDigits = 64;

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

} // namespace

bool PictureSender::isCommand(const std::string& line)
{
    const std::vector<std::string> parts = words(line);
    // Only the first word counts: "/picture half" matches, while "/pictures" does not.
    return !parts.empty() && parts.front() == "/picture";
}

std::string PictureSender::testPicture()
{
    std::string picture(std::size_t(kSide) * kSide, '\0');
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const double r = std::hypot(x - kSide / 2.0, y - kSide / 2.0);
            // A diagonal ramp plus rings from the sine of the distance to the centre. At the
            // centre the sine term is 0, so the value is kSide/6 + 40; every value is clamped to
            // 0..255 and rounded.
            const double value = (x + y) / 6.0 + 40.0 * std::sin(r / 12.0) + 40.0;
            picture[std::size_t(y) * kSide + x] = static_cast<char>(std::lround(std::fmin(255.0, std::fmax(0.0, value))));
        }
    }
    return picture;
}

std::string PictureSender::transferText(const std::string& picture, bool half)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(picture.size() * 2);
    for (const unsigned char byte : picture) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    std::string text = std::string(ombrix::wire::imageStart) + "\r\n";
    for (std::size_t at = 0; at < hex.size(); at += kLineDigits)
        text += hex.substr(at, kLineDigits) + "\r\n";
    // The cut is at half the characters, which can fall inside a line, and the end marker is left
    // out.
    if (half)
        return text.substr(0, text.size() / 2);
    return text + ombrix::wire::imageEnd + "\r\n";
}

std::string PictureSender::start(const std::string& line)
{
    if (active())
        return "a picture is already being sent";
    bool half = false;
    std::string file;
    const std::vector<std::string> parts = words(line);
    // half may come before or after the file; a second word that is not half is refused.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "half")
            half = true;
        else if (file.empty())
            file = parts[i];
        else
            return "usage: /picture [half] [FILE]";
    }
    std::string picture;
    if (file.empty()) {
        picture = testPicture();
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return "cannot read the picture file " + file;
        // The file's bytes are sent as they are, whatever their count.
        picture.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    text_ = transferText(picture, half);
    sent_ = 0;
    finished_ = half ? "picture stopped half-way" : "picture sent";
    return "sending a picture of " + std::to_string(picture.size()) + " bytes (" + std::to_string(text_.size())
           + " characters" + (half ? ", stopping half-way)" : ")");
}

int PictureSender::pump(int fd)
{
    if (!active())
        return -1;
    // Without a terminal the rest of the transfer is dropped, not kept for the next plug.
    if (fd < 0) {
        text_.clear();
        sent_ = 0;
        say("picture interrupted: unplugged");
        return -1;
    }
    while (active()) {
        const std::size_t size = std::min(kChunk, text_.size() - sent_);
        const ssize_t written = ::write(fd, text_.data() + sent_, size);
        if (written > 0) {
            sent_ += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        // Reached on a full terminal (EAGAIN) or on any other write result except EINTR; the main
        // loop polls again within 5 ms, and pump() continues at sent_.
        return 5; // the terminal is full: the monitor reads it at its own pace
    }
    text_.clear();
    sent_ = 0;
    say(finished_);
    return -1;
}
