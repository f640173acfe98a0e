/*
 * Checks how ReceiveAssembler cuts received text into items: scans, rejected scans,
 * identifications, device answers, filtered protocol messages and capture starts. describe turns
 * each item into a short tagged string, so expected results can be written as plain string lists.
 * run replays timed steps on virtual time. During each pause it calls checkSilence every 0.05 s,
 * then it appends the step's text, and at the end it adds 0.5 s of silence so a pending scan is
 * delivered. The table test covers the line-start rules for each mode. The later tests call
 * append, markInvalid, checkSilence and flush directly.
 */
#include "serial/ReaderProtocol.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

namespace ombrix {
namespace {

// The rejection picks the rejected prefix, and any rejection other than notUtf8 or tooLong reads
// as unidentified. An identification's text is whatever followed its marker, for example
// "\r\nAFTER".
QString describe(const ReceivedItem& item)
{
    switch (item.kind) {
    case ReceivedItem::Kind::scan:
        return "scan:" + item.text;
    case ReceivedItem::Kind::rejectedScan:
        return (item.rejection == ScanRejection::notUtf8  ? "rejected-utf8:"
                : item.rejection == ScanRejection::tooLong ? "rejected-long:"
                                                           : "rejected-unidentified:")
            + item.text;
    case ReceivedItem::Kind::identification:
        return item.text.isEmpty() ? QStringLiteral("identification") : "identification then:" + item.text;
    case ReceivedItem::Kind::versionAnswer:
        return "version:" + item.text;
    case ReceivedItem::Kind::serialAnswer:
        return "serial:" + item.text;
    case ReceivedItem::Kind::filtered:
        return "filtered:" + item.text;
    case ReceivedItem::Kind::captureStart:
        return "capture:" + item.text;
    }
    // Reached only for a kind outside the listed cases, and gives an empty string.
    return {};
}

// One step fed to the assembler: text arriving after a pause, in a mode; a null text is only the pause.
struct Step {
    // Seconds of silence before the text, walked in 0.05 s ticks; for example 0.1 gives two
    // checkSilence calls.
    double pause;
    QString text;
    // The mode is used both for the silence checks of the pause and for the append that follows.
    ReceiveAssembler::Mode mode;
};

QStringList run(const std::vector<Step>& steps)
{
    ReceiveAssembler assembler;
    std::vector<ReceivedItem> items;
    double now = 1000;
    // Kept outside the loop so the trailing silence checks use the last step's mode; with no steps
    // it stays the default-constructed mode.
    ReceiveAssembler::Mode mode;
    for (const Step& step : steps) {
        mode = step.mode;
        for (double t = 0; t < step.pause; t += 0.05) {
            now += 0.05;
            assembler.checkSilence(now, mode, items);
        }
        if (!step.text.isNull())
            assembler.append(step.text, now, mode, items);
    }
    // Ten ticks of 0.05 s give 0.5 s of silence, which is past the 0.2 s that ends a scan, so
    // nothing is left pending in the assembler.
    for (int i = 0; i < 10; ++i) {
        now += 0.05;
        assembler.checkSilence(now, mode, items);
    }
    QStringList out;
    for (const ReceivedItem& item : items)
        out << describe(item);
    return out;
}

TEST(ReceiveAssembler, LineStartRulesTable)
{
    const ReceiveAssembler::Mode plain;
    // Each named mode sets one of Mode's three flags; plain is the default-constructed mode.
    const ReceiveAssembler::Mode asking{false, true, false};
    const ReceiveAssembler::Mode detecting{true, false, false};
    const ReceiveAssembler::Mode capture{false, false, true};
    struct Row {
        const char* name;
        std::vector<Step> steps;
        QStringList expected;
    };
    // Trace of the first row: "AB" arrives, and 0.1 s later "C\r\n" joins it because less than 0.2
    // s was silent. The 0.3 s pause then ends "ABC\r\n", and the final silence ends "D".
    const std::vector<Row> rows = {
        {"a scan is what arrives until 0.2 s of silence", {{0, "AB", plain}, {0.1, "C\r\n", plain}, {0.3, "D", plain}},
         {"scan:ABC\r\n", "scan:D"}},
        {"text before an answer is its own scan; the answer's CR LF is its own",
         {{0, "X1\r\n#VERSION!2.0\r", asking}, {0.05, "\n", asking}}, {"scan:X1\r\n", "version:2.0"}},
        {"an answer with no request outstanding is filtered", {{0, "#VERSION!2.0\r\n", plain}},
         {"filtered:#VERSION!2.0\r"}},
        {"an empty serial number is filtered", {{0, "#SERIAL!\r", asking}}, {"filtered:#SERIAL!\r"}},
        {"a marker inside a line is scan text", {{0, "LOT#SERIAL!X", asking}}, {"scan:LOT#SERIAL!X"}},
        {"a message line waits for its line end, split anywhere",
         {{0, "#SER", asking}, {0.05, "IAL!70", asking}, {0.05, "01\r\nNEXT", asking}},
         {"serial:7001", "scan:NEXT"}},
        {"an unfinished message is taken once silent", {{0, "$OMBRIX?", plain}}, {"filtered:$OMBRIX?"}},
        {"an unfinished marker is a scan once silent", {{0, "#VER", asking}}, {"scan:#VER"}},
        {"identification during a detection; what came before it is not typed, its line end later is no scan",
         {{0, "xx#OMB", detecting}, {0.05, "RIX!\r", detecting}, {0.05, "\n", plain}, {0.5, "A", plain}},
         {"rejected-unidentified:xx", "identification then:\r", "scan:A"}},
        {"no scan is delivered during a detection", {{0, "SCAN\r\n", detecting}, {1.0, QString(), detecting}}, {}},
        {"an answer's line end is its own however late it comes, up to the first other byte",
         {{0, "#VERSION!2.0\r", asking}, {1.5, "\n", asking}, {5.0, "\r\n", plain}, {0.5, "\rA\r\n", plain}},
         {"version:2.0", "scan:A\r\n"}},
        {"line ends after other text are the scan's", {{0, "#SERIAL!7\r", asking}, {1.5, "X\r\n", plain}},
         {"serial:7", "scan:X\r\n"}},
        {"a picture line hands the rest to the capture",
         {{0, "A\r\n#GET_IMAGE\r\n0102", capture}}, {"scan:A\r\n", "capture:#GET_IMAGE\r\n0102"}},
        {"a picture marker waits for what follows it",
         {{0, "#GET_IMAGE", capture}, {0.05, "\n01", capture}}, {"capture:#GET_IMAGE\n01"}},
        {"a scan that merely starts with the picture marker is typed as scanned",
         {{0, "#GET_IMAGE", capture}, {0.05, "-LOT 7\r\n", capture}, {0.3, "#GET_IMAGEABC", capture}},
         {"scan:#GET_IMAGE-LOT 7\r\n", "scan:#GET_IMAGEABC"}},
        {"the picture marker alone is a protocol message", {{0, "#GET_IMAGE", capture}}, {"filtered:#GET_IMAGE"}},
        {"without a capture the picture marker is filtered", {{0, "#GET_IMAGE\r\n", plain}}, {"filtered:#GET_IMAGE\r"}},
    };
    // Each row runs on its own fresh assembler inside run, and SCOPED_TRACE puts the row's name
    // into any failure message.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run(row.steps), row.expected);
    }
}

TEST(ReceiveAssembler, InvalidBytesRejectTheirWholeScanOnly)
{
    ReceiveAssembler assembler;
    std::vector<ReceivedItem> items;
    const ReceiveAssembler::Mode plain;
    assembler.append("AB", 1000.0, plain, items);
    // Taints the scan in progress, so the bytes before and after the mark are rejected together as
    // "ABCD".
    assembler.markInvalid(1000.01, plain);
    assembler.append("CD", 1000.02, plain, items);
    // This call comes 0.28 s after the last append, which ends the tainted scan; the next scan,
    // "EF", starts clean.
    assembler.checkSilence(1000.3, plain, items);
    assembler.append("EF", 1001.0, plain, items);
    assembler.checkSilence(1001.3, plain, items);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(describe(items[0]), "rejected-utf8:ABCD");
    EXPECT_EQ(describe(items[1]), "scan:EF");
}

// What a detection received before the answer is never thrown away unseen: it is given out as not
// typed when the answer comes or the port closes, in bounded pieces when it keeps coming.
TEST(ReceiveAssembler, WhatADetectionReceivedIsGivenOutAsNotTyped)
{
    const ReceiveAssembler::Mode detecting{true, false, false};
    ReceiveAssembler assembler;
    std::vector<ReceivedItem> items;
    // During a detection nothing is delivered on append; flush gives the held text out whole, line
    // end included, as rejected before identification.
    assembler.append("NOISE\r\n", 1000.0, detecting, items);
    EXPECT_TRUE(items.empty());
    assembler.flush(detecting, items);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(describe(items[0]), "rejected-unidentified:NOISE\r\n");

    items.clear();
    // There are 40 chunks of 1000 characters, so 40 000 characters arrive before the marker. Each
    // piece given out must fit within maxScanBytes.
    const QString chunk(1000, u'N');
    for (int i = 0; i < 40; ++i)
        assembler.append(chunk, 1001.0, detecting, items);
    assembler.append("#OMBRIX!\r\nAFTER", 1001.0, detecting, items);
    qsizetype total = 0;
    // Every item except the last is a piece of the text before the marker. Writing the bound as i
    // + 1 < size avoids the unsigned wrap that size() - 1 would cause on an empty vector.
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        EXPECT_EQ(items[i].rejection, ScanRejection::beforeIdentification);
        EXPECT_LE(items[i].text.size(), ReceiveAssembler::maxScanBytes);
        total += items[i].text.size();
    }
    // The pieces add up to exactly 40 000, so no character is dropped or repeated at the cuts.
    EXPECT_EQ(total, 40 * 1000);
    EXPECT_EQ(describe(items.back()), "identification then:\r\nAFTER");
}

TEST(ReceiveAssembler, EndlessStreamIsCutIntoBoundedRejectedPieces)
{
    ReceiveAssembler assembler;
    std::vector<ReceivedItem> items;
    const ReceiveAssembler::Mode plain;
    const QString chunk(256, u'Z');
    double now = 1000;
    // Appends come every 0.01 s, so the 0.2 s silence never occurs and only the length bound can
    // end a scan.
    for (int i = 0; i < 4000; ++i) { // a megabyte without a pause
        assembler.append(chunk, now += 0.01, plain, items);
        // The buffer may exceed maxScanBytes by at most the chunk just appended before it is cut.
        ASSERT_LE(assembler.buffer().size(), ReceiveAssembler::maxScanBytes + chunk.size());
    }
    // One second of silence delivers the last, shorter piece.
    assembler.checkSilence(now + 1, plain, items);
    qsizetype total = 0;
    for (const ReceivedItem& item : items) {
        ASSERT_EQ(item.kind, ReceivedItem::Kind::rejectedScan);
        EXPECT_EQ(item.rejection, ScanRejection::tooLong);
        total += item.text.size();
    }
    // 4000 chunks of 256 characters make 1 024 000 characters, all of which must reach the
    // rejected pieces.
    EXPECT_EQ(total, 4000 * 256);
    // After the overlong stream, a short scan is delivered normally again.
    assembler.append("OK", now + 2, plain, items);
    assembler.checkSilence(now + 3, plain, items);
    EXPECT_EQ(describe(items.back()), "scan:OK");
}

} // namespace
} // namespace ombrix
