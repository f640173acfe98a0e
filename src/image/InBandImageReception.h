#pragma once

#include "core/MainLoop.h"
#include "core/Text.h"
#include "serial/StreamCapture.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace ombrix {

class SerialCommunicator;
class SerialCommunicatorDelegate;

// The picture the reader sends on its own over the open link: "#GET_IMAGE", the picture as hex
// text, "#END". The link hands it the received text from the start marker on; it reports the
// progress, decodes the picture and delivers the bytes to the link's delegate. A transfer that
// goes silent, grows past any picture or loses its port ends, so later scans are scans again.
class InBandImageReception final : public StreamCapture {
public:
    using LogFunction = std::function<void(const QString&)>;

    // Characters of a whole transfer: 589824 bytes as two hex digits each, plus 20.
    static constexpr qsizetype expectedTextLength = 1179668;
    // 98 % of it: a transfer that stops after this much is completed from what is there.
    static constexpr qsizetype earlyCompletionThreshold = 1156074;
    // Code units a transfer may hold: room for a separator or a line break after every digit pair.
    static constexpr qsizetype maximumTextLength = 3 * expectedTextLength;
    // A transfer without data for this long has stopped.
    static constexpr double silenceLimit = 5.0;
    // The line end that follows "#END" belongs to the transfer if it comes within this time.
    static constexpr double lineEndWait = 0.2;

    // link is the argument of the delegate's events; log writes a line to the log file.
    InBandImageReception(MainLoop& loop, SerialCommunicator& link, SerialCommunicatorDelegate* delegate,
                         LogFunction log = {});
    ~InBandImageReception() override;
    InBandImageReception(const InBandImageReception&) = delete;
    InBandImageReception& operator=(const InBandImageReception&) = delete;

    void setDelegate(SerialCommunicatorDelegate* delegate) { delegate_ = delegate; }

    QString startMarker() const override;
    bool isCapturing() const override { return state_ != State::idle; }
    QString begin(const QString& text, double now) override;
    QString take(const QString& text, double now) override;
    void checkSilence(double now) override;
    void abort() override;

    // A picture is being received (false again once it is complete, before its line end is taken).
    bool isDownloadingImage() const { return state_ == State::receiving; }

private:
    enum class State {
        idle,
        receiving,  // collecting the picture's text
        discarding, // a transfer too long to be a picture: dropped up to its "#END"
        lineEnd,    // after "#END": a CR, LF or CR LF that follows is the transfer's own
    };

    QString receive(const QString& text, double now, bool first);
    QString discard(QStringView text);
    QString takeLineEnd(QStringView text);
    void reportProgress();
    void processCompleteImageData(State next);
    void abandon(const QString& consoleText, const QString& logText);
    void deliver(const QByteArray& image);
    void log(const QString& message) const;

    MainLoop& loop_;
    SerialCommunicator& link_;
    SerialCommunicatorDelegate* delegate_;
    LogFunction log_;

    State state_ = State::idle;
    QByteArray imageBuffer;
    QString rawImageDataString;
    int imageProgressPercent = 0;
    GraphemeCounter characterCount_;
    qsizetype endSearchFrom_ = 0; // where the search for "#END" goes on in rawImageDataString
    QString discardTail_;         // the last characters of a discarded transfer, for a split "#END"
    bool sawCarriageReturn_ = false;
    double lastDataTime_ = 0;
    LifetimeGuard lifetime_;
};

} // namespace ombrix
