#include "image/InBandImageReception.h"

#include "core/Console.h"
#include "image/ImageFiles.h"
#include "image/RawImage.h"
#include "serial/SerialCommunicatorDelegate.h"

#include <QStringList>

#include <algorithm>

namespace ombrix {

namespace {

const QString kStartMarker = QStringLiteral("#GET_IMAGE");
const QString kEndMarker = QStringLiteral("#END");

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

qsizetype characterCount(QStringView text)
{
    GraphemeCounter counter;
    counter.append(text);
    return counter.count();
}

} // namespace

InBandImageReception::InBandImageReception(MainLoop& loop, SerialCommunicator& link,
                                           SerialCommunicatorDelegate* delegate, LogFunction log)
    : loop_(loop), link_(link), delegate_(delegate), log_(std::move(log))
{
}

InBandImageReception::~InBandImageReception() = default;

QString InBandImageReception::startMarker() const
{
    return kStartMarker;
}

QString InBandImageReception::begin(const QString& text, double now)
{
    consoleLine(QStringLiteral("🖼️ GET_IMAGE response detected, starting image data processing"));
    state_ = State::receiving;
    imageBuffer.clear();
    rawImageDataString.clear();
    imageProgressPercent = 0;
    characterCount_.reset();
    endSearchFrom_ = 0;
    return receive(text, now, true);
}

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

QString InBandImageReception::receive(const QString& text, double now, bool first)
{
    lastDataTime_ = now;
    if (text.isEmpty())
        return {};
    rawImageDataString += text;
    characterCount_.append(text);
    if (!first)
        reportProgress();

    // Only the new text (and the three characters before it, for a split marker) is searched.
    const qsizetype end = rawImageDataString.indexOf(kEndMarker, endSearchFrom_);
    if (end >= 0) {
        const qsizetype after = end + kEndMarker.size();
        const QString rest = rawImageDataString.mid(after);
        rawImageDataString.truncate(after);
        consoleLine(first ? QStringLiteral("🖼️ Complete image data received immediately! Processing...")
                          : QStringLiteral("🖼️ Téléchargement terminé! Marqueur #END détecté. Traitement de l'image..."));
        processCompleteImageData(State::lineEnd);
        return takeLineEnd(rest);
    }
    endSearchFrom_ = std::max<qsizetype>(0, rawImageDataString.size() - (kEndMarker.size() - 1));

    if (rawImageDataString.size() > maximumTextLength) {
        const qsizetype count = characterCount_.count();
        consoleLine(QStringLiteral("⚠️ Image transfer longer than any picture (%1 characters without #END): it is "
                                   "dropped up to its #END")
                        .arg(count));
        log(QStringLiteral("Image download abandoned: %1 characters without #END").arg(count));
        discardTail_ = rawImageDataString.right(kEndMarker.size() - 1);
        rawImageDataString.clear();
        rawImageDataString.squeeze();
        state_ = State::discarding;
    }
    return {};
}

void InBandImageReception::reportProgress()
{
    const qsizetype count = characterCount_.count();
    const int percent = static_cast<int>(std::min<qsizetype>(count * 100 / expectedTextLength, 100));
    const int previous = imageProgressPercent;
    imageProgressPercent = percent;
    if (previous < percent || count % 10000 <= 255) {
        consoleLine(QStringLiteral("📥 Téléchargement: %1% (%2 / %3 caractères)").arg(percent).arg(count).arg(expectedTextLength));
        const double fraction = percent / 100.0;
        loop_.post(lifetime_.guard([this, fraction, count] {
            if (delegate_)
                delegate_->serialCommunicatorDidReceiveImageData(link_, fraction, count);
        }));
    }
}

QString InBandImageReception::discard(QStringView text)
{
    const QString window = discardTail_ + text.toString();
    const qsizetype end = window.indexOf(kEndMarker);
    if (end < 0) {
        discardTail_ = window.right(kEndMarker.size() - 1);
        return {};
    }
    discardTail_.clear();
    consoleLine(QStringLiteral("🖼️ End of the dropped image transfer"));
    state_ = State::lineEnd;
    sawCarriageReturn_ = false;
    return takeLineEnd(QStringView(window).sliced(end + kEndMarker.size()));
}

QString InBandImageReception::takeLineEnd(QStringView text)
{
    // The reader ends "#END" with a line break, possibly in a later read: it is no scan.
    if (text.isEmpty())
        return {};
    if (!sawCarriageReturn_ && text.front() == u'\r') {
        text = text.sliced(1);
        sawCarriageReturn_ = true;
        if (text.isEmpty())
            return {};
    }
    if (text.front() == u'\n')
        text = text.sliced(1);
    state_ = State::idle;
    sawCarriageReturn_ = false;
    return text.toString();
}

void InBandImageReception::checkSilence(double now)
{
    const double silent = now - lastDataTime_;
    switch (state_) {
    case State::idle:
        return;
    case State::receiving: {
        if (silent < silenceLimit)
            return;
        const qsizetype count = characterCount_.count();
        if (count >= earlyCompletionThreshold) {
            consoleLine(QStringLiteral("🖼️ Téléchargement terminé! 98% des données reçues (%1/%2 caractères). "
                                       "Traitement de l'image...")
                            .arg(count)
                            .arg(expectedTextLength));
            processCompleteImageData(State::idle);
            return;
        }
        abandon(QStringLiteral("⚠️ Image transfer stopped: no data for 5 s after %1 of %2 characters; the picture is "
                               "dropped and received text is handled as scans again")
                    .arg(count)
                    .arg(expectedTextLength),
                QStringLiteral("Image download abandoned: no data for 5 s after %1 characters").arg(count));
        return;
    }
    case State::discarding:
        if (silent < silenceLimit)
            return;
        consoleLine(QStringLiteral("⚠️ Dropped image transfer ended without #END: received text is handled as scans again"));
        discardTail_.clear();
        state_ = State::idle;
        return;
    case State::lineEnd:
        if (silent > lineEndWait) {
            state_ = State::idle;
            sawCarriageReturn_ = false;
        }
        return;
    }
}

void InBandImageReception::abort()
{
    if (state_ == State::receiving) {
        const qsizetype count = characterCount_.count();
        abandon(QStringLiteral("⚠️ Image transfer interrupted: the port closed after %1 of %2 characters; the picture "
                               "is dropped")
                    .arg(count)
                    .arg(expectedTextLength),
                QStringLiteral("Image download abandoned: port closed after %1 characters").arg(count));
        return;
    }
    state_ = State::idle;
    discardTail_.clear();
    sawCarriageReturn_ = false;
}

void InBandImageReception::abandon(const QString& consoleText, const QString& logText)
{
    consoleLine(consoleText);
    log(logText);
    state_ = State::idle;
    rawImageDataString.clear();
    rawImageDataString.squeeze();
    imageBuffer.clear();
    characterCount_.reset();
}

void InBandImageReception::processCompleteImageData(State next)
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
    consoleLine(QStringLiteral("🖼️ Image téléchargée - 100% (%1 bytes)").arg(imageBuffer.size()));
    state_ = next;
    sawCarriageReturn_ = false;

    const QByteArray image = imageBuffer;
    const qint64 size = image.size();
    loop_.post(lifetime_.guard([this, size] {
        if (delegate_)
            delegate_->serialCommunicatorDidReceiveImageData(link_, 1.0, size);
    }));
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
        if (delegate_)
            delegate_->serialCommunicatorDidCompleteImageDownload(link_, image);
        consoleLine(QStringLiteral("🔥🔥🔥 STEP 4: Delegate call completed 🔥🔥🔥"));
    }));
    consoleLine(QStringLiteral("🔥🔥🔥 STEP 5: Image delivery posted to the main thread 🔥🔥🔥"));

    consoleLine(QStringLiteral("🆘 FALLBACK: Calling delegate synchronously as backup 🆘"));
    if (delegate_)
        delegate_->serialCommunicatorDidCompleteImageDownload(link_, image);
    consoleLine(QStringLiteral("🆘 FALLBACK: Synchronous delegate call completed 🆘"));
}

void InBandImageReception::log(const QString& message) const
{
    if (log_)
        log_(message);
}

} // namespace ombrix
