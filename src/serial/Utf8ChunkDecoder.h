#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace ombrix {

// Decodes a byte stream that arrives in arbitrary chunks: a character split across two chunks
// is held back and completed by the next one, and only truly invalid bytes are set aside.
class Utf8ChunkDecoder {
public:
    // Valid text followed by the invalid bytes that came right after it.
    struct Piece {
        QString text;
        QByteArray invalid;
    };
    struct Result {
        QString text;       // every valid character of the chunk, in order
        QByteArray invalid; // bytes that can never form a character, in order
        std::vector<Piece> pieces; // the chunk in order: where each run of invalid bytes sits
    };

    // Decodes the held-back bytes followed by chunk. An incomplete sequence at the end is kept.
    Result decode(const QByteArray& chunk);
    // Gives up on the held-back bytes (the stream ended or went silent): they are invalid.
    QByteArray takePending();
    bool hasPending() const { return !pending_.isEmpty(); }
    void reset() { pending_.clear(); }

private:
    QByteArray pending_; // at most 3 bytes: the valid start of a character
};

} // namespace ombrix
