#pragma once

#include "serial/ReaderWire.h"

#include <QLatin1StringView>
#include <QString>
#include <QStringList>

#include <vector>

namespace ombrix {

// Why a received scan is kept out of the keyboard: it is logged and shown instead.
enum class ScanRejection {
    notUtf8, // it held bytes that are not UTF-8: typing the rest would type another code
    tooLong, // longer than any bar code or 2D code: typing it would type random keys for ages
    beforeIdentification, // received on a port before it answered as the reader: the device is not known yet
};

// Why a scan was not typed, as the console and the log say it.
QString rejectionReason(ScanRejection reason);

namespace protocol {

inline const QString identificationRequest = QLatin1StringView(wire::identificationRequest) + wire::commandEnd;
inline const QString versionRequest = QLatin1StringView(wire::versionRequest) + wire::commandEnd;
inline const QString serialRequest = QLatin1StringView(wire::serialRequest) + wire::commandEnd;
inline const QString identificationAnswer = QLatin1StringView(wire::identificationAnswer);
inline const QString versionAnswer = QLatin1StringView(wire::versionAnswer);
inline const QString serialAnswer = QLatin1StringView(wire::serialAnswer);
inline const QString imageStart = QLatin1StringView(wire::imageStart);
inline const QString imageEnd = QLatin1StringView(wire::imageEnd); // ends an in-band picture's text

// Every marker the reader's protocol knows, in the order the filter tests them.
const QStringList& markers();

// The value after "#" + command + "!" up to the carriage return that ends it (a CR directly
// followed by LF does not end it), trimmed; empty when the marker is absent.
QString extractResponseValue(const QString& response, const QString& command);

} // namespace protocol

// One thing the receive stream turned out to hold.
struct ReceivedItem {
    enum class Kind {
        scan,           // text to deliver as a scan
        rejectedScan,   // a scan kept out of the keyboard (see rejection); while detecting: text received
                        // before the reader was identified
        identification, // the reader answered "$OMBRIX?"; text: what followed the answer (not yet examined)
        versionAnswer,  // text: the value
        serialAnswer,   // text: the value
        filtered,       // protocol text that is neither scan nor expected answer
        captureStart,   // text: from "#GET_IMAGE" on; the capture takes the stream from here
    };
    Kind kind;
    QString text;
    ScanRejection rejection = ScanRejection::notUtf8;

    friend bool operator==(const ReceivedItem&, const ReceivedItem&) = default;
};

// The reader's receive rules, free of ports and clocks: decoded text in, scans and protocol
// messages out. A protocol message counts only at the start of a line (after CR or LF, or as the
// first text of a scan): a marker inside a line is scan text. A scan is whatever arrives until the
// line has been silent for more than 0.2 s. Only new text is examined, and the held text is
// bounded, so an endless stream costs linear time and constant memory.
class ReceiveAssembler {
public:
    // What the link is doing, which decides what a message means.
    struct Mode {
        bool detecting = false;        // only the identification answer matters; nothing is delivered
        bool answersExpected = false;  // a device-information request is outstanding
        bool captureAvailable = false; // a picture reception can take the stream
    };

    static constexpr double scanSilence = 0.2;
    static constexpr qsizetype maxScanBytes = 16 * 1024;

    // Appends decoded text received at `now` (monotonic seconds). While detecting, everything
    // received is kept (in bounded pieces) and given out as not typed, never as scans.
    void append(const QString& text, double now, const Mode& mode, std::vector<ReceivedItem>& out);
    // Bytes that are not UTF-8 arrived at `now`: the scan they belong to is rejected whole.
    void markInvalid(double now, const Mode& mode);
    // The scan-end rule: once the line has been silent for more than 0.2 s, what is held ends.
    void checkSilence(double now, const Mode& mode, std::vector<ReceivedItem>& out);
    // Ends what is held now, whatever the silence (the port closes or the program ends); while
    // detecting, what was received before the answer is given out as not typed.
    void flush(const Mode& mode, std::vector<ReceivedItem>& out);
    void clear();

    bool isEmpty() const { return buffer_.isEmpty() && !tainted_; }
    const QString& buffer() const { return buffer_; }
    double lastDataTime() const { return lastDataTime_; }

private:
    enum class Line { undecided, scanText, message, imageMarker };

    void appendDetecting(const QString& text, double now, std::vector<ReceivedItem>& out);
    void emitUnidentified(const QString& text, std::vector<ReceivedItem>& out) const;
    void classify(const Mode& mode, std::vector<ReceivedItem>& out);
    void takeMessage(qsizetype next, const Mode& mode, std::vector<ReceivedItem>& out);
    void emitScan(const QString& text, std::vector<ReceivedItem>& out);
    void emitMessage(const QString& text, const Mode& mode, std::vector<ReceivedItem>& out) const;
    void enforceBound(std::vector<ReceivedItem>& out);
    void resetLine(qsizetype start);

    QString buffer_;           // the scan in progress (or, while detecting, the last few characters)
    qsizetype bufferBytes_ = 0; // its size in UTF-8
    qsizetype lineStart_ = 0;  // where the current line begins in buffer_
    qsizetype examined_ = 0;   // buffer_ is examined for line ends up to here
    Line line_ = Line::undecided;
    QString lineMarker_;       // the marker that begins a message line
    bool tainted_ = false;     // the scan in progress held bytes that are not UTF-8
    bool overflowing_ = false; // the scan in progress went past maxScanBytes
    bool swallowLineEnds_ = false; // CR and LF right after a taken message are its own, however late
    double lastDataTime_ = 0;
};

} // namespace ombrix
