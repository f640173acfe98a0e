#pragma once

#include <cstddef>
#include <string>

// The reader's in-band picture for ombrix-reader-sim: "#GET_IMAGE", the picture as hex text in
// lines of 64 digits ended by CR LF, and "#END", written in chunks of 64 bytes as fast as the
// pseudo-terminal takes them, between the simulator's other work.
//   /picture [half] [FILE]
// FILE holds the raw picture (768 × 768 grey bytes); without it a built-in test picture is sent.
// "half" stops after half of the text, without "#END", like a reader that breaks off.
class PictureSender {
public:
    static bool isCommand(const std::string& line);

    // Prepares the transfer a command asks for; returns a line for the simulator to say.
    std::string start(const std::string& line);
    // Writes what the terminal takes now to fd (-1: unplugged, the transfer stops). Returns how
    // many milliseconds to wait before calling again, or -1 when nothing is being sent.
    int pump(int fd);
    bool active() const { return sent_ < text_.size(); }

    // The built-in picture: a gradient crossed by rings, every pixel reproducible by tests.
    static std::string testPicture();
    // The text a reader sends for a picture (whole, or cut in half).
    static std::string transferText(const std::string& picture, bool half);

private:
    std::string text_;
    std::size_t sent_ = 0;
    std::string finished_; // said once the last byte went out
};
