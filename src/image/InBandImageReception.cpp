/*
 * Captures a picture that arrives inside the received text, from the start marker to "#END", as a
 * state machine: begin() resets the buffers and passes the rest to receive(), and take() routes
 * each later text by state to receive(), discard() or takeLineEnd(). Each of these measures the
 * run of picture characters with measure(), holds a trailing prefix of "#END" in heldEnd_ for the
 * next text, and returns the text after the transfer so it is handled as scans. A complete
 * transfer is decoded and delivered by processCompleteImageData(). Any other byte, silence,
 * interrupt() or abort() ends it, and a transfer too long is dropped in discarding state up to its
 * end.
 */
#include "image/InBandImageReception.h"

#include "core/Console.h"
#include "image/ImageFiles.h"
#include "serial/ReaderProtocol.h"

#include <QStringList>

#include <algorithm>

namespace ombrix {

namespace {

const QString& kStartMarker = protocol::imageStart;
const QString& kEndMarker = protocol::imageEnd;

// The first 20 bytes as upper-case hex pairs separated by spaces.
QString firstBytes(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.left(20).toHex(' ').toUpper());
}

QString withoutLineBreaksAndSpaces(QStringView text)
{
    QString cleaned;
    cleaned.reserve(text.size());
    for (const QChar c : text)
        if (c != u'\r' && c != u'\n' && c != u' ')
            cleaned.append(c);
    return cleaned;
}

// Any other character ends a picture's text in measure(), which checks '#' separately for the end
// marker.
bool isPictureCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'F') || (u >= u'a' && u <= u'f') || u == u'\r' || u == u'\n';
}

qsizetype characterCount(QStringView text)
{
    GraphemeCounter counter;
    counter.append(text);
    return counter.count();
}

} // namespace

InBandImageReception::InBandImageReception(MainLoop& loop, ImageTransferEvents& events, LogFunction log)
    : loop_(loop), events_(events), log_(std::move(log))
{
}

InBandImageReception::~InBandImageReception() = default;

QString InBandImageReception::startMarker() const
{
    return kStartMarker;
}

// The marker is stored and counted first, so the raw text and the count cover the whole transfer.
// first=true keeps this opening piece from reporting progress. Returns the text after the transfer
// when the transfer ends within this text.
QString InBandImageReception::begin(const QString& text, double now)
{
    consoleLine(QStringLiteral("🖼️ GET_IMAGE response detected, starting image data processing"));
    state_ = State::receiving;
    imageBuffer.clear();
    imageProgressPercent = 0;
    heldEnd_.clear();
    rawImageDataString = kStartMarker;
    characterCount_.reset();
    characterCount_.append(kStartMarker);
    return receive(text.mid(kStartMarker.size()), now, true);
}

// Discarding and lineEnd stamp lastDataTime_ here because discard() and takeLineEnd() do not;
// receive() stamps it itself. Idle text is not the capture's and goes back whole.
QString InBandImageReception::take(const QString& text, double now)
{
    switch (state_) {
    case State::idle:
        return text;
    case State::receiving:
        return receive(text, now, false);
    case State::discarding:
        lastDataTime_ = now;
        return discard(text);
    case State::lineEnd:
        lastDataTime_ = now;
        return takeLineEnd(text);
    }
    return text;
}

// Stops at the first character no picture holds. Example: "0A1B#EN" gives {4, none}, and the
// caller holds "#EN". "0A#END\r\n" gives {6, marker}. "0A#X" and "0Az" give {2, otherByte}. Text
// made only of picture characters gives its full length with none.
InBandImageReception::Extent InBandImageReception::measure(QStringView window)
{
    for (qsizetype i = 0; i < window.size(); ++i) {
        const QChar c = window.at(i);
        if (isPictureCharacter(c))
            continue;
        if (c == u'#') {
            const QStringView rest = window.sliced(i);
            if (rest.startsWith(kEndMarker))
                return {i + kEndMarker.size(), Extent::End::marker};
            if (QStringView(kEndMarker).startsWith(rest))
                return {i, Extent::End::none}; // may still become "#END": held for the next text
        }
        return {i, Extent::End::otherByte};
    }
    return {window.size(), Extent::End::none};
}

// heldEnd_ is cleared before measuring and set again only when the extent ends with none, so a
// held '#' prefix is never counted twice. Picture characters, with "#END" included on a marker,
// join rawImageDataString and the count.
QString InBandImageReception::receive(const QString& text, double now, bool first)
{
    lastDataTime_ = now;
    const QString window = heldEnd_ + text;
    heldEnd_.clear();
    const Extent extent = measure(window);
    const QStringView taken = QStringView(window).first(extent.length);
    rawImageDataString += taken;
    characterCount_.append(taken);
    if (!first && !taken.isEmpty())
        reportProgress();

    switch (extent.end) {
    case Extent::End::marker:
        consoleLine(first ? QStringLiteral("🖼️ Complete image data received immediately! Processing...")
                          : QStringLiteral("🖼️ Téléchargement terminé! Marqueur #END détecté. Traitement de l'image..."));
        // lineEnd is set before decoding, so the CR and LF after the marker, here or in a later
        // text, are absorbed by takeLineEnd() instead of reaching the caller.
        state_ = State::lineEnd;
        processCompleteImageData();
        return takeLineEnd(QStringView(window).sliced(extent.length));
    case Extent::End::otherByte:
        abandon(QStringLiteral("a character that is no part of a picture arrived"));
        return window.mid(extent.length);
    case Extent::End::none:
        heldEnd_ = window.mid(extent.length);
        break;
    }

    // Reached only while the transfer goes on. Past maximumTextLength code units, the kept text is
    // released and only its length survives in discarded_. Later text then goes through discard()
    // until its end.
    if (rawImageDataString.size() > maximumTextLength) {
        const qsizetype count = characterCount_.count();
        consoleLine(QStringLiteral("⚠️ Image transfer longer than any picture (%1 characters without #END): it is "
                                   "dropped up to its end")
                        .arg(count));
        log(QStringLiteral("Image download abandoned: %1 characters without #END").arg(count));
        discarded_ = rawImageDataString.size();
        rawImageDataString.clear();
        rawImageDataString.squeeze();
        state_ = State::discarding;
    }
    return {};
}

// Percent is characters over expectedTextLength (1179668), capped at 100, so 5000 characters give
// 0. A report goes out when the percent rises, and also when the count after a piece lies 0 to 255
// past a multiple of 10000, so progress shows while the percent stands still.
void InBandImageReception::reportProgress()
{
    const qsizetype count = characterCount_.count();
    const int percent = static_cast<int>(std::min<qsizetype>(count * 100 / expectedTextLength, 100));
    const int previous = imageProgressPercent;
    imageProgressPercent = percent;
    if (previous < percent || count % 10000 <= 255) {
        consoleLine(QStringLiteral("📥 Téléchargement: %1% (%2 / %3 caractères)").arg(percent).arg(count).arg(expectedTextLength));
        const double fraction = percent / 100.0;
        loop_.post(lifetime_.guard([this, fraction, count] { events_.imageTransferDidProgress(fraction, count); }));
    }
}

// Measures like receive() but keeps only the length, in discarded_. A trailing '#' prefix is still
// held, so an "#END" split across reads ends the dropped transfer.
QString InBandImageReception::discard(const QString& text)
{
    const QString window = heldEnd_ + text;
    heldEnd_.clear();
    const Extent extent = measure(window);
    discarded_ += extent.length;
    switch (extent.end) {
    case Extent::End::marker:
        // endDiscarding() sets idle, so lineEnd must be set after it to swallow the marker's line
        // break.
        endDiscarding(QStringLiteral("its #END arrived"));
        state_ = State::lineEnd;
        return takeLineEnd(QStringView(window).sliced(extent.length));
    case Extent::End::otherByte:
        endDiscarding(QStringLiteral("a character that is no part of a picture arrived"));
        return window.mid(extent.length);
    case Extent::End::none:
        heldEnd_ = window.mid(extent.length);
        break;
    }
    return {};
}

// The total adds heldEnd_, which after silence or abort may still hold a '#' prefix not yet
// counted in discarded_.
void InBandImageReception::endDiscarding(const QString& why)
{
    consoleLine(QStringLiteral("🖼️ End of the dropped image transfer (%1 characters): %2").arg(discarded_ + heldEnd_.size()).arg(why));
    log(QStringLiteral("Image download dropped: %1 characters in all (%2)").arg(discarded_ + heldEnd_.size()).arg(why));
    discarded_ = 0;
    heldEnd_.clear();
    state_ = State::idle;
}

QString InBandImageReception::takeLineEnd(QStringView text)
{
    // The reader ends "#END" with a line break, possibly in a later read: it is no scan.
    qsizetype k = 0;
    // When the text is only line breaks or empty, the state stays lineEnd for the next text.
    // Example: "\r\nABC" returns "ABC"; "\r" returns empty and keeps waiting. checkSilence()
    // leaves this state alone.
    while (k < text.size() && (text.at(k) == u'\r' || text.at(k) == u'\n'))
        ++k;
    if (k == text.size())
        return {};
    state_ = State::idle;
    return text.sliced(k).toString();
}

void InBandImageReception::checkSilence(double now)
{
    // Only receiving and discarding time out: a gap longer than silenceLimit since the last
    // stamped text ends them.
    if (now - lastDataTime_ <= silenceLimit)
        return;
    if (state_ == State::receiving)
        abandon(QStringLiteral("no data for more than 1 s"));
    else if (state_ == State::discarding)
        endDiscarding(QStringLiteral("no data for more than 1 s"));
}

void InBandImageReception::interrupt(double now)
{
    lastDataTime_ = now;
    if (state_ == State::receiving)
        abandon(QStringLiteral("bytes that are not text arrived"));
    else if (state_ == State::discarding)
        endDiscarding(QStringLiteral("bytes that are not text arrived"));
    // The state becomes idle whatever it was, so a lineEnd wait ends too. heldEnd_ is set only in
    // the two states whose handlers above clear it.
    state_ = State::idle;
}

void InBandImageReception::abort()
{
    if (state_ == State::receiving)
        abandon(QStringLiteral("the port closed"));
    else if (state_ == State::discarding)
        endDiscarding(QStringLiteral("the port closed"));
    state_ = State::idle;
    heldEnd_.clear();
}

void InBandImageReception::abandon(const QString& why)
{
    // What was held as a possible "#END" is part of what is dropped.
    rawImageDataString += heldEnd_;
    characterCount_.append(heldEnd_);
    heldEnd_.clear();
    const qsizetype count = characterCount_.count();
    consoleLine(QStringLiteral("⚠️ Image transfer stopped after %1 of %2 characters (%3): the picture is dropped "
                               "and received text is handled as scans again")
                    .arg(count)
                    .arg(expectedTextLength)
                    .arg(why));
    QString line = QStringLiteral("Image download abandoned after %1 of %2 characters (%3)").arg(count).arg(expectedTextLength).arg(why);
    // The raw text is logged only up to loggedTextLimit code units; squeeze() below returns a long
    // transfer's memory.
    if (rawImageDataString.size() <= loggedTextLimit)
        line += QStringLiteral(": ") + rawImageDataString;
    log(line);
    state_ = State::idle;
    rawImageDataString.clear();
    rawImageDataString.squeeze();
    imageBuffer.clear();
    characterCount_.reset();
}

// Each marker is cut off only where it is found. Line breaks are then removed and the hex is
// written to a scratch file before decoding. Data short of kImageSize bytes is reported and
// dropped; longer data is delivered uncut. Both paths end with the buffers cleared.
void InBandImageReception::processCompleteImageData()
{
    QStringView body(rawImageDataString);
    if (const qsizetype start = body.indexOf(kStartMarker); start >= 0)
        body = body.sliced(start + kStartMarker.size());
    if (const qsizetype end = body.indexOf(kEndMarker); end >= 0)
        body = body.first(end);
    const QString hex = withoutLineBreaksAndSpaces(body);
    consoleLine(QStringLiteral("🖼️ Dresk-style processing: %1 bytes").arg(characterCount(hex) / 2));

    const QString dump = scratchFile(QStringLiteral("main_app_data.txt"));
    writeScratchFile(dump, hex.toUtf8());
    consoleLine(QStringLiteral("💾 Saved main app hex data to %1 for comparison").arg(dump));

    imageBuffer = decodeHexPairs(hex.toUpper());
    consoleLine(QStringLiteral("📤 SerialCommunicator (Dresk-style) first 20 bytes: %1").arg(firstBytes(imageBuffer)));
    if (imageBuffer.size() < kImageSize) {
        // A picture cut short is no picture: reported against its size, never shown as received.
        consoleLine(QStringLiteral("⚠️ Image incomplete: %1 of %2 bytes before #END; it is not shown")
                        .arg(imageBuffer.size())
                        .arg(kImageSize));
        log(QStringLiteral("Image download incomplete: %1 of %2 bytes").arg(imageBuffer.size()).arg(kImageSize));
        imageBuffer.clear();
        rawImageDataString.clear();
        rawImageDataString.squeeze();
        characterCount_.reset();
        return;
    }
    consoleLine(QStringLiteral("🖼️ Image téléchargée - 100% (%1 bytes)").arg(imageBuffer.size()));

    // A copy, so the delivered bytes remain after imageBuffer is cleared below.
    const QByteArray image = imageBuffer;
    const qint64 size = image.size();
    loop_.post(lifetime_.guard([this, size] { events_.imageTransferDidProgress(1.0, size); }));
    deliver(image);
    imageBuffer.clear();
    rawImageDataString.clear();
    rawImageDataString.squeeze();
    characterCount_.reset();
}

void InBandImageReception::deliver(const QByteArray& image)
{
    // Delivered twice: once posted, once at once; the controller is written for both.
    consoleLine(QStringLiteral("🔥🔥🔥 STEP 1: Posting the image delivery to the main thread 🔥🔥🔥"));
    loop_.post(lifetime_.guard([this, image] {
        consoleLine(QStringLiteral("🔥🔥🔥 STEP 2: Posted image delivery running on the main thread 🔥🔥🔥"));
        consoleLine(QStringLiteral("🚨🚨🚨 CALLING didCompleteImageDownload with %1 bytes 🚨🚨🚨").arg(image.size()));
        consoleLine(QStringLiteral("🔥🔥🔥 STEP 3: About to call delegate 🔥🔥🔥"));
        events_.imageTransferDidComplete(image);
        consoleLine(QStringLiteral("🔥🔥🔥 STEP 4: Delegate call completed 🔥🔥🔥"));
    }));
    consoleLine(QStringLiteral("🔥🔥🔥 STEP 5: Image delivery posted to the main thread 🔥🔥🔥"));

    consoleLine(QStringLiteral("🆘 FALLBACK: Calling delegate synchronously as backup 🆘"));
    events_.imageTransferDidComplete(image);
    consoleLine(QStringLiteral("🆘 FALLBACK: Synchronous delegate call completed 🆘"));
}

void InBandImageReception::log(const QString& message) const
{
    if (log_)
        log_(message);
}

} // namespace ombrix
