// Typing into foot under headless sway: our virtual keyboard output (1 ms after each character, as
// the program types by default, through its typing queue) against `wtype`, on 1000 random ASCII characters and on 300 mixed
// Unicode characters. Reports characters per second and the share that arrived exactly.
#include "core/Text.h"
#include "platform/wayland/VirtualKeyboardOutput.h"
#include "testkit/SwaySession.h"
#include "TypingMeasure.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>

namespace ombrix {
namespace {

using testsupport::FootCapture;
using testsupport::SwaySession;

// Set in main once sway has started, and dereferenced by typeText.
SwaySession* sway = nullptr;
// Created lazily by the first benchmark of ours, and reset in main before the sway session is
// destroyed.
std::unique_ptr<VirtualKeyboardOutput> ours;

// Printable ASCII drawn with a fixed seed, so that every run types the same text.
const QString& asciiText()
{
    // A fixed seed, so every run gets the same 1000 characters drawn from 0x20 to 0x7e, space
    // included.
    static const QString text = [] {
        std::mt19937 random(20260101);
        std::uniform_int_distribution<int> printable(0x20, 0x7e);
        QString result;
        for (int i = 0; i < 1000; ++i)
            result += QChar(printable(random));
        return result;
    }();
    return text;
}

// Characters drawn from accents, Greek, Cyrillic, symbols, emoji (one with a skin tone) and
// combining sequences; 300 user-perceived characters.
const QString& unicodeText()
{
    static const QString text = [] {
        // Split on spaces, so every entry is one piece and a space is never drawn. The combining
        // sequences and the skin-tone emoji stay whole entries.
        const QStringList pool = QStringLiteral("é è à ç ô ü ß Æ ñ Ω λ μ Ж я € £ ¥ — “ ” ✓ 😀 🎉 👍🏽 e\u0301 a\u0300 n\u0303 "
                                                "中 日 ה ع ☃ ∑ ≠ a b Z 7 ; ?")
                                     .split(u' ');
        std::mt19937 random(20260102);
        // Both bounds are inclusive, so any entry of the pool can be picked.
        std::uniform_int_distribution<qsizetype> pick(0, pool.size() - 1);
        QString result;
        for (int i = 0; i < 300; ++i)
            result += pool[pick(random)];
        return result;
    }();
    return text;
}

struct Result {
    double charsPerSecond = 0;
    double exact = 0;
};
std::map<std::string, Result> results;

void typeText(benchmark::State& state, const QString& text, bool withWtype, const std::string& name)
{
    const double characters = static_cast<double>(graphemeCount(text));
    double totalRate = 0, totalExact = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        FootCapture foot(*sway, dir.path());
        QString error;
        // A new foot terminal for each iteration, so output from earlier runs is not counted.
        if (!foot.start({}, &error)) {
            state.SkipWithError(error.toStdString().c_str());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        if (withWtype) {
            bool ok = false;
            // The whole text goes to wtype as one argument, with sway's environment and a
            // two-minute limit.
            testsupport::runProgram(QStringLiteral("wtype"), {text}, sway->environment(), &ok, 120000);
            if (!ok) {
                state.SkipWithError("wtype failed");
                return;
            }
        } else {
            // Null when creating the virtual keyboard failed. The benchmark skips rather than
            // dereferencing it.
            if (!ours) {
                state.SkipWithError("no virtual keyboard");
                return;
            }
            // This overload runs the queue on a QtMainLoop of its own. Planning happens inside the
            // timed span here.
            bench::typeThroughQueue(*ours, bench::planFor(text));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        // Waits for the full UTF-8 length of the text, or for one second with no new output.
        const QString received =
            QString::fromUtf8(bench::collect([&] { return foot.received(); }, text.toUtf8().size()));
        totalRate += characters / seconds;
        totalExact += bench::exactShare(text, received);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["chars_per_s"] = totalRate / runs;
    state.counters["exact_pct"] = 100.0 * totalExact / runs;
    // Read later by printSummary. A run that skipped leaves no entry, and that later reads as
    // zeros.
    results[name] = {totalRate / runs, totalExact / runs};
}

void registerAll()
{
    struct Entry {
        const char* name;
        const QString& text;
        bool wtype;
    };
    // wtype first, while no other virtual keyboard is on the seat (as a user runs it).
    const Entry entries[] = {
        {"wtype/ascii", asciiText(), true},
        {"wtype/unicode", unicodeText(), true},
        {"ours/ascii", asciiText(), false},
        {"ours/unicode", unicodeText(), false},
    };
    for (const Entry& e : entries) {
        const std::string name = e.name;
        const QString& text = e.text;
        const bool wtype = e.wtype;
        benchmark::RegisterBenchmark(("wayland-typing/" + name).c_str(),
                                     [text, wtype, name](benchmark::State& state) {
                                         // The program creates its keyboard at start: so does the bench,
                                         // once wtype is done.
                                         if (!wtype && !ours)
                                             ours = VirtualKeyboardOutput::create(nullptr);
                                         // Every benchmark of ours after the first reuses the same
                                         // keyboard.
                                         typeText(state, text, wtype, name);
                                     })
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    }
}

void printSummary()
{
    for (const char* kind : {"ascii", "unicode"}) {
        const Result mine = results[std::string("ours/") + kind];
        const Result wtype = results[std::string("wtype/") + kind];
        std::printf("%s: ours %.0f chars/s, %.1f %% exact; wtype %.0f chars/s, %.1f %% exact; rate ratio %.2f\n", kind,
                    mine.charsPerSecond, 100 * mine.exact, wtype.charsPerSecond, 100 * wtype.exact,
                    wtype.charsPerSecond > 0 ? mine.charsPerSecond / wtype.charsPerSecond : 0.0);
    }
    const Result asciiOurs = results["ours/ascii"], unicodeOurs = results["ours/unicode"];
    const Result asciiWtype = results["wtype/ascii"], unicodeWtype = results["wtype/unicode"];
    // Both texts must arrive exactly, with a share of exactly 1.0.
    const bool exact = asciiOurs.exact == 1.0 && unicodeOurs.exact == 1.0;
    // Both wtype rates must be nonzero, so a missing wtype result reads as MISSED. For example,
    // wtype at 50 chars/s requires ours at 200 or more.
    const bool fast = asciiWtype.charsPerSecond > 0 && unicodeWtype.charsPerSecond > 0
                      && asciiOurs.charsPerSecond >= 4 * asciiWtype.charsPerSecond
                      && unicodeOurs.charsPerSecond >= 4 * unicodeWtype.charsPerSecond;
    std::printf("goal 100 %% exact on both texts: %s; goal at least 4 x wtype's rate on both: %s\n",
                exact ? "OK" : "MISSED", fast ? "OK" : "MISSED");
}

} // namespace
} // namespace ombrix

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ombrix::testsupport::SwaySession sway;
    QString error;
    if (!sway.start(QStringLiteral("us"), &error)) {
        std::printf("Wayland typing benchmark skipped: %s\n", error.toStdString().c_str());
        return 0;
    }
    ombrix::sway = &sway;
    // Copies sway's runtime directory and display name into this process, so the virtual keyboard
    // joins that compositor.
    const QProcessEnvironment env = sway.environment();
    for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"})
        qputenv(name, env.value(QString::fromLatin1(name)).toUtf8());
    // Removing DISPLAY keeps this process from reaching any X server.
    qunsetenv("DISPLAY");
    ombrix::registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ombrix::printSummary();
    // Releases the virtual keyboard while the compositor still runs, before sway's destructor at
    // the end of main.
    ombrix::ours.reset();
    return 0;
}
