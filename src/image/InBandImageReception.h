#pragma once

#include "core/MainLoop.h"
#include "core/Text.h"
#include "image/RawImage.h"
#include "serial/ImageTransferEvents.h"
#include "serial/StreamCapture.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace ombrix {

// The picture the reader sends on its own over the open link: "#GET_IMAGE", the picture as hex
// text, "#END". The link hands it the received text from the start marker on; it reports the
// progress, decodes the picture and reports the bytes back through the link. A picture is only
// hex digits and line breaks: the first other byte, a pause of the stream, a transfer longer than
// any picture or the loss of the port ends it, and what follows is scan text again.
class InBandImageReception final : public StreamCapture {
public:
    using LogFunction = std::function<void(const QString&)>;

    // Characters of a whole transfer: a picture's bytes as two hex digits each, plus 20.
    static constexpr qsizetype expectedTextLength = 2 * kImageSize + 20;
    // Code units a transfer may hold: room for a separator or a line break after every digit pair.
    static constexpr qsizetype maximumTextLength = 3 * expectedTextLength;
    // The reader streams a picture without pauses: a transfer without data for longer has stopped.
    static constexpr double silenceLimit = 1.0;
    // An abandoned transfer up to this size is logged whole, a longer one by its length only.
    static constexpr qsizetype loggedTextLimit = 16 * 1024;

    // events hears of the progress and the pictures (the link, which tells its delegate); log
    // writes a line to the log file.
    InBandImageReception(MainLoop& loop, ImageTransferEvents& events, LogFunction log = {});
    ~InBandImageReception() override;
    InBandImageReception(const InBandImageReception&) = delete;
    InBandImageReception& operator=(const InBandImageReception&) = delete;

    QString startMarker() const override;
    bool isCapturing() const override { return state_ != State::idle; }
    QString begin(const QString& text, double now) override;
    QString take(const QString& text, double now) override;
    void checkSilence(double now) override;
    void interrupt(double now) override;
    void abort() override;

    // A picture is being received (false again once it is complete, before its line end is taken).
    bool isDownloadingImage() const { return state_ == State::receiving; }

private:
    enum class State {
        idle,
        receiving,  // collecting the picture's text
        discarding, // a transfer too long to be a picture: dropped up to its end
        lineEnd,    // after "#END": the CR and LF that follow before any other byte are the transfer's own
    };

    // How far a picture's text goes in a received text (after what was held back before it).
    struct Extent {
        enum class End { none, marker, otherByte };
        qsizetype length = 0; // picture characters, "#END" included when End::marker
        End end = End::none;
    };
    Extent measure(QStringView window);
    QString receive(const QString& text, double now, bool first);
    QString discard(const QString& text);
    QString takeLineEnd(QStringView text);
    void reportProgress();
    void processCompleteImageData();
    void abandon(const QString& why);
    void endDiscarding(const QString& why);
    void deliver(const QByteArray& image);
    void log(const QString& message) const;

    MainLoop& loop_;
    ImageTransferEvents& events_;
    LogFunction log_;

    State state_ = State::idle;
    QByteArray imageBuffer;
    QString rawImageDataString;
    int imageProgressPercent = 0;
    GraphemeCounter characterCount_;
    QString heldEnd_;             // a "#" and what followed it, which may still become "#END"
    qsizetype discarded_ = 0;     // characters of a transfer too long to be a picture
    double lastDataTime_ = 0;
    LifetimeGuard lifetime_;
};

} // namespace ombrix
