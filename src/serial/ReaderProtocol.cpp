/*
 * Splits decoded text from the reader into typed scans, rejected scans, protocol messages and the
 * start of a picture capture, pushing each as a ReceivedItem onto the caller's vector. append
 * sends text to appendDetecting while detecting; otherwise it grows buffer_ and lets classify walk
 * it line by line. classify keeps its place in lineStart_, examined_, line_ and lineMarker_
 * between calls, so each call looks only at text not yet examined. enforceBound caps what is held,
 * and checkSilence or flush end a scan once the line goes quiet. clear and resetLine return this
 * shared state to a line start.
 */
#include "serial/ReaderProtocol.h"

#include "core/Text.h"

namespace ombrix {

namespace {

bool isLineEnd(QChar c)
{
    return c == u'\r' || c == u'\n';
}

// Position of the first CR or LF at or after from, or -1 when there is none.
qsizetype indexOfLineEnd(const QString& text, qsizetype from)
{
    for (qsizetype i = from; i < text.size(); ++i) {
        if (isLineEnd(text.at(i)))
            return i;
    }
    return -1;
}

// Count of CR and LF characters at the very start; 0 for empty text.
qsizetype leadingLineEnds(const QString& text)
{
    qsizetype k = 0;
    while (k < text.size() && isLineEnd(text.at(k)))
        ++k;
    return k;
}

} // namespace

namespace protocol {

const QStringList& markers()
{
    // classify tests these in this order and takes the first marker that prefixes the line.
    static const QStringList list = {
        identificationAnswer, QLatin1StringView(wire::identificationRequest),
        versionAnswer,        serialAnswer,
        QLatin1StringView(wire::versionRequest), QLatin1StringView(wire::serialRequest),
        imageStart,           QLatin1StringView(wire::imageRequest),
    };
    return list;
}

QString extractResponseValue(const QString& response, const QString& command)
{
    const QString marker = u'#' + command + u'!';
    const qsizetype start = response.indexOf(marker);
    if (start < 0)
        return {};
    const qsizetype valueStart = start + marker.size();
    qsizetype end = response.size();
    for (qsizetype i = valueStart; i < response.size(); ++i) {
        // A CR directly followed by LF does not end the value. For "#VERSION!1.2\r\n" the value
        // runs to the end and trims to "1.2"; for "#VERSION!1.2\rX" it stops at the CR.
        if (response.at(i) == u'\r' && !(i + 1 < response.size() && response.at(i + 1) == u'\n')) {
            end = i;
            break;
        }
    }
    return trimmedText(response.mid(valueStart, end - valueStart));
}

} // namespace protocol

QString rejectionReason(ScanRejection reason)
{
    switch (reason) {
    case ScanRejection::notUtf8:
        return QStringLiteral("it holds bytes that are not UTF-8");
    case ScanRejection::tooLong:
        return QStringLiteral("longer than 16 KiB");
    case ScanRejection::beforeIdentification:
        return QStringLiteral("received before the reader was identified");
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

void ReceiveAssembler::append(const QString& text, double now, const Mode& mode, std::vector<ReceivedItem>& out)
{
    if (mode.detecting) {
        appendDetecting(text, now, out);
        return;
    }
    QString incoming = text;
    // Drops the CR and LF that finish the last message even when they arrive in a later read; a
    // read of nothing but line ends returns before lastDataTime_ is updated.
    if (swallowLineEnds_) {
        incoming.remove(0, leadingLineEnds(incoming));
        if (incoming.isEmpty())
            return;
    }
    swallowLineEnds_ = false;
    buffer_ += incoming;
    // The bound is counted in UTF-8 bytes, not in QChars.
    bufferBytes_ += incoming.toUtf8().size();
    lastDataTime_ = now;
    // Messages completed by this read are taken before the bound can throw the held text out.
    classify(mode, out);
    enforceBound(out);
}

void ReceiveAssembler::appendDetecting(const QString& text, double now, std::vector<ReceivedItem>& out)
{
    // Only the identification answer counts. What came before it is given out as not typed; what
    // follows it is the identified reader's, handed back for the link to handle as usual.
    buffer_ += text;
    lastDataTime_ = now;
    const QString& answer = protocol::identificationAnswer;
    // The whole held text is searched, so an answer split across reads is found once its last
    // piece arrives.
    if (const qsizetype at = buffer_.indexOf(answer); at >= 0) {
        const QString before = buffer_.left(at);
        const QString after = buffer_.mid(at + answer.size());
        clear();
        emitUnidentified(before, out);
        out.push_back({ReceivedItem::Kind::identification, after});
        swallowLineEnds_ = true;
        return;
    }
    // Bounded: past the limit, pieces go out now; what stays is shorter than the limit and ends
    // with whatever may be the start of a split answer.
    while (buffer_.size() > maxScanBytes) {
        // Cutting one earlier keeps a surrogate pair whole: if QChar 16383 of 16385 is a high
        // surrogate, 16383 characters go out instead of 16384.
        qsizetype cut = maxScanBytes;
        if (buffer_.at(cut - 1).isHighSurrogate())
            --cut;
        emitUnidentified(buffer_.left(cut), out);
        buffer_.remove(0, cut);
    }
    // Here the count is in QChars, not UTF-8 bytes.
    bufferBytes_ = buffer_.size();
}

void ReceiveAssembler::emitUnidentified(const QString& text, std::vector<ReceivedItem>& out) const
{
    if (!text.isEmpty())
        out.push_back({ReceivedItem::Kind::rejectedScan, text, ScanRejection::beforeIdentification});
}

void ReceiveAssembler::markInvalid(double now, const Mode& mode)
{
    if (mode.detecting)
        return;
    // Stays set until a message is taken or clear runs, so every piece of this scan is rejected as
    // notUtf8.
    tainted_ = true;
    swallowLineEnds_ = false;
    lastDataTime_ = now;
}

void ReceiveAssembler::classify(const Mode& mode, std::vector<ReceivedItem>& out)
{
    // Each case either moves examined_ or lineStart_ forward or returns, so the loop ends.
    while (examined_ < buffer_.size()) {
        switch (line_) {
        case Line::undecided: {
            const QStringView rest = QStringView(buffer_).mid(lineStart_);
            const QChar first = rest.front();
            if (isLineEnd(first)) {
                // An empty line is skipped and the next character starts a new undecided line.
                resetLine(lineStart_ + 1);
                break;
            }
            if (first != u'#' && first != u'$') {
                line_ = Line::scanText;
                break;
            }
            bool partial = false;
            for (const QString& marker : protocol::markers()) {
                if (rest.startsWith(marker)) {
                    lineMarker_ = marker;
                    break;
                }
                // The line may be a marker still arriving, as "#VER" may become "#VERSION!".
                partial = partial || (rest.size() < marker.size() && QStringView(marker).startsWith(rest));
            }
            if (lineMarker_.isEmpty()) {
                if (partial) {
                    // line_ stays undecided, so the next read tests the markers again from
                    // lineStart_.
                    examined_ = buffer_.size(); // a marker may be completing: wait for more
                    return;
                }
                line_ = Line::scanText;
                break;
            }
            // Without a capture available, "#GET_IMAGE" is an ordinary message and comes out as
            // filtered.
            line_ = lineMarker_ == protocol::imageStart && mode.captureAvailable ? Line::imageMarker : Line::message;
            examined_ = lineStart_ + lineMarker_.size();
            break;
        }
        case Line::imageMarker: {
            // A picture's marker is a line of its own: "#GET_IMAGE" followed by other text is a scan.
            if (!isLineEnd(buffer_.at(examined_))) {
                line_ = Line::scanText;
                lineMarker_.clear();
                break;
            }
            if (lineStart_ > 0)
                emitScan(buffer_.left(lineStart_), out);
            const QString captured = buffer_.mid(lineStart_);
            clear();
            // The capture gets everything from the marker on, including any text already held
            // after it.
            out.push_back({ReceivedItem::Kind::captureStart, captured});
            return;
        }
        case Line::scanText: {
            const qsizetype end = indexOfLineEnd(buffer_, examined_);
            if (end < 0) {
                examined_ = buffer_.size();
                return;
            }
            // The scan stays held in buffer_; only the line start moves, so a marker on the next
            // line can still count.
            resetLine(end + 1);
            break;
        }
        case Line::message: {
            const qsizetype end = indexOfLineEnd(buffer_, examined_);
            if (end < 0) {
                examined_ = buffer_.size();
                return;
            }
            takeMessage(end + 1, mode, out);
            break;
        }
        }
    }
}

void ReceiveAssembler::takeMessage(qsizetype next, const Mode& mode, std::vector<ReceivedItem>& out)
{
    // Text before the message's line is a scan of its own; the message never takes it along.
    if (lineStart_ > 0)
        emitScan(buffer_.left(lineStart_), out);
    tainted_ = false;
    overflowing_ = false;
    // emitMessage reads lineMarker_, so it must run before resetLine clears it.
    emitMessage(buffer_.mid(lineStart_, next - lineStart_), mode, out);
    // The message's line end belongs to it, also when its LF (or all of it) comes in a later read.
    QString rest = buffer_.mid(next);
    // For "#SERIAL!42\r\nabc" the rest after the CR is "\nabc", which becomes "abc".
    rest.remove(0, leadingLineEnds(rest));
    buffer_ = rest;
    bufferBytes_ = rest.toUtf8().size();
    resetLine(0);
    // Late line ends are swallowed only when nothing follows the message yet; otherwise they
    // belong to the new text.
    swallowLineEnds_ = rest.isEmpty();
}

void ReceiveAssembler::emitMessage(const QString& text, const Mode& mode, std::vector<ReceivedItem>& out) const
{
    // A version answer is given even with an empty value, while an empty serial value falls
    // through to filtered.
    if (lineMarker_ == protocol::versionAnswer && mode.answersExpected) {
        out.push_back({ReceivedItem::Kind::versionAnswer, protocol::extractResponseValue(text, QStringLiteral("VERSION"))});
        return;
    }
    if (lineMarker_ == protocol::serialAnswer && mode.answersExpected) {
        const QString value = protocol::extractResponseValue(text, QStringLiteral("SERIAL"));
        if (!value.isEmpty()) {
            out.push_back({ReceivedItem::Kind::serialAnswer, value});
            return;
        }
    }
    out.push_back({ReceivedItem::Kind::filtered, text});
}

void ReceiveAssembler::emitScan(const QString& text, std::vector<ReceivedItem>& out)
{
    if (tainted_)
        out.push_back({ReceivedItem::Kind::rejectedScan, text, ScanRejection::notUtf8});
    else if (overflowing_)
        out.push_back({ReceivedItem::Kind::rejectedScan, text, ScanRejection::tooLong});
    else
        out.push_back({ReceivedItem::Kind::scan, text});
}

void ReceiveAssembler::enforceBound(std::vector<ReceivedItem>& out)
{
    if (bufferBytes_ <= maxScanBytes)
        return;
    // Far longer than any code: the text goes out in bounded pieces that are never typed.
    overflowing_ = true;
    // If the held text ended mid-line, what comes next continues the rejected line as scan text
    // instead of starting a fresh line.
    const bool endsLine = isLineEnd(buffer_.back());
    emitScan(buffer_, out);
    buffer_.clear();
    bufferBytes_ = 0;
    resetLine(0);
    if (!endsLine)
        line_ = Line::scanText;
}

void ReceiveAssembler::checkSilence(double now, const Mode& mode, std::vector<ReceivedItem>& out)
{
    // Only a silence longer than 0.2 s ends the scan; exactly 0.2 s does not.
    if (mode.detecting || now - lastDataTime_ <= scanSilence)
        return;
    flush(mode, out);
}

void ReceiveAssembler::flush(const Mode& mode, std::vector<ReceivedItem>& out)
{
    if (mode.detecting) {
        const QString unidentified = buffer_;
        clear();
        emitUnidentified(unidentified, out);
        return;
    }
    // A line that ends right after "#GET_IMAGE" is still imageMarker and goes out here as a
    // filtered message.
    if (line_ == Line::message || line_ == Line::imageMarker) {
        // A message whose line never ended is taken as it stands once the line is silent.
        takeMessage(buffer_.size(), mode, out);
    }
    if (!buffer_.isEmpty())
        emitScan(buffer_, out);
    // clear resets these two, but a late line end must still be swallowed and the silence measured
    // from the last data.
    const bool swallow = swallowLineEnds_;
    const double last = lastDataTime_;
    clear();
    swallowLineEnds_ = swallow;
    lastDataTime_ = last;
}

void ReceiveAssembler::clear()
{
    buffer_.clear();
    bufferBytes_ = 0;
    resetLine(0);
    tainted_ = false;
    overflowing_ = false;
    swallowLineEnds_ = false;
    lastDataTime_ = 0;
}

void ReceiveAssembler::resetLine(qsizetype start)
{
    lineStart_ = start;
    examined_ = start;
    line_ = Line::undecided;
    lineMarker_.clear();
}

} // namespace ombrix
