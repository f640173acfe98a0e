/*
 * Decodes UTF-8 that arrives in chunks. decode() joins the held-back bytes with the new chunk and
 * walks it one sequence at a time with classify(). Each byte ends up as valid text, as an invalid
 * byte, or as part of an unfinished tail kept in pending_ for the next call. Pieces record where
 * each invalid run sits between stretches of text, and takePending() hands back a tail the caller
 * gives up on.
 */
#include "serial/Utf8ChunkDecoder.h"

namespace ombrix {

namespace {

enum class Sequence { valid, incomplete, invalid };

// Checks the sequence that starts at data[i]; on `valid` sets length to its byte count.
Sequence classify(const unsigned char* data, qsizetype size, qsizetype i, int& length)
{
    const unsigned char lead = data[i];
    if (lead < 0x80) {
        length = 1;
        return Sequence::valid;
    }
    // A lead byte of 0xC0, 0xC1 or above 0xF4 is invalid. Narrowing the second byte's range
    // rejects overlong forms (E0 80..9F), surrogates (ED A0..BF) and code points above U+10FFFF
    // (F4 90 and up).
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return Sequence::invalid;
    }
    for (int k = 1; k < length; ++k) {
        // The result is incomplete only when every byte up to the end fits. E2 82 at the end is
        // kept for later, while E2 41 is invalid at once.
        if (i + k >= size)
            return Sequence::incomplete;
        const unsigned char b = data[i + k];
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi)
            return Sequence::invalid;
    }
    return Sequence::valid;
}

} // namespace

Utf8ChunkDecoder::Result Utf8ChunkDecoder::decode(const QByteArray& chunk)
{
    const QByteArray bytes = pending_ + chunk;
    pending_.clear();
    Result result;
    QByteArray valid;
    QByteArray pieceText; // valid bytes since the last invalid run
    QByteArray pieceInvalid;
    const auto closePiece = [&] {
        if (!pieceText.isEmpty() || !pieceInvalid.isEmpty())
            result.pieces.push_back({QString::fromUtf8(pieceText), pieceInvalid});
        pieceText.clear();
        pieceInvalid.clear();
    };
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        int length = 0;
        switch (classify(data, size, i, length)) {
        case Sequence::valid:
            // A valid sequence after invalid bytes closes the piece, so each piece's invalid bytes
            // directly follow its text.
            if (!pieceInvalid.isEmpty())
                closePiece();
            valid.append(bytes.constData() + i, length);
            pieceText.append(bytes.constData() + i, length);
            i += length;
            break;
        case Sequence::incomplete:
            // pending_ was cleared on entry and the loop stops before reaching length, so this
            // tail is at most three bytes.
            pending_ = bytes.mid(i);
            i = size;
            break;
        // Only the lead byte is dropped and the bytes after it are examined again. In C3 41, the
        // 41 still decodes as 'A'.
        case Sequence::invalid:
            result.invalid.append(bytes.at(i));
            pieceInvalid.append(bytes.at(i));
            ++i;
            break;
        }
    }
    closePiece();
    result.text = QString::fromUtf8(valid);
    return result;
}

QByteArray Utf8ChunkDecoder::takePending()
{
    QByteArray bytes;
    bytes.swap(pending_);
    return bytes;
}

} // namespace ombrix
