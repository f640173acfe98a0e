#pragma once

#include <QString>

namespace ombrix {

// A transfer that takes over the receive stream once its start marker begins a line (the reader's
// in-band picture). While it captures, every received text goes to it instead of becoming scans.
class StreamCapture {
public:
    virtual ~StreamCapture() = default;

    // The text that starts a capture when it begins a line ("#GET_IMAGE").
    virtual QString startMarker() const = 0;
    virtual bool isCapturing() const = 0;
    // Begins a capture with text that starts with startMarker(); now is on the monotonic clock.
    // Returns the text that followed the end of the capture, if it ended within this text: the
    // link handles it as ordinary received data.
    virtual QString begin(const QString& text, double now) = 0;
    // Takes received text while capturing; returns what followed the end, as begin() does.
    virtual QString take(const QString& text, double now) = 0;
    // Called every scan-end check while capturing: a capture may end itself after a silence.
    virtual void checkSilence(double now) = 0;
    // Bytes that are not text arrived: a capture ends there, as at any other byte it cannot hold.
    virtual void interrupt(double now) = 0;
    // The port closed or was lost: the capture ends without a result.
    virtual void abort() = 0;
};

} // namespace ombrix
