// Typing into a real xterm on a private Xvfb: our XTest output (through the typing queue, as the
// program types) against `xdotool type --delay 1`,
// on an ASCII text and on a mixed Unicode text. Reports characters per second and the share of
// characters that arrived exactly.
#include "core/Text.h"
#include "core/QtMainLoop.h"
#include "platform/x11/X11KeyboardOutput.h"
#include "testkit/XSession.h"
#include "TypingMeasure.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

namespace ombrix {
namespace {

using testsupport::Xvfb;
using testsupport::XtermCapture;

// Set in main only after Xvfb has started, and before any benchmark runs. typeText dereferences
// it.
Xvfb* xvfb = nullptr;

// Whole pieces are appended until there are at least `characters` graphemes, then the text is cut
// to exactly that count. For example, a 10-grapheme piece with 25 wanted gives three pieces (30),
// cut to 25.
QString repeated(const QString& piece, qsizetype characters)
{
    QString text;
    while (graphemeCount(text) < characters)
        text += piece;
    return graphemePrefix(text, characters);
}

const QString& asciiText()
{
    // Built once, on the first call, so every run and both typists type the same 400 characters.
    static const QString text =
        repeated(QStringLiteral("The quick brown fox jumps over the lazy dog 0123456789 !@#$%^&*()_+-=[]{};':\",./<>?~` "), 400);
    return text;
}

const QString& unicodeText()
{
    // Mixes precomposed letters, emoji with a skin-tone modifier and letters followed by combining
    // accents. Each of these counts as one grapheme.
    static const QString text = repeated(
        QStringLiteral("Café crème à Noël, naïve façade, Straße; αβγ Ωμέγα Ελλάδα; Москва; € 12,50 £ ¥; 😀👍🏽; e\u0301 n\u0303. "), 200);
    return text;
}

struct Result {
    // An average over the runs of each run's rate.
    double charsPerSecond = 0;
    // A fraction from 0 to 1, averaged over the runs.
    double exact = 0;
    int runs = 0;
};
// Filled by typeText and read by printSummary after all benchmarks. A benchmark that never stored
// a result reads as zeros through operator[].
std::map<std::string, Result> results;

void typeText(benchmark::State& state, const QString& text, bool withXdotool, const std::string& name)
{
    // Counted in graphemes, so the rate is in user-perceived characters, not UTF-16 units.
    const double characters = static_cast<double>(graphemeCount(text));
    double totalRate = 0, totalExact = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        // A new terminal for each iteration, so text from an earlier run never counts.
        XtermCapture xterm(*xvfb, dir.path());
        QString error;
        if (!xterm.start({}, &error)) {
            state.SkipWithError(error.toStdString().c_str());
            return;
        }
        // The output's waits (a borrowed key not yet free) run on the program's kind of loop.
        QtMainLoop loop;
        X11KeyboardOutput output(loop);
        // The plan is made before the clock starts, so planning is not timed.
        const KeyPlan plan = bench::planFor(text);
        const auto start = std::chrono::steady_clock::now();
        if (withXdotool) {
            bool ok = false;
            // xdotool gets the whole text as one argument and the Xvfb environment, with a
            // two-minute limit.
            testsupport::runProgram(QStringLiteral("xdotool"),
                                    {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("1"), text},
                                    xvfb->environment(), &ok, 120000);
            if (!ok) {
                state.SkipWithError("xdotool failed");
                return;
            }
        } else {
            bench::typeThroughQueue(loop, output, plan);
        }
        // The clock stops when typing returns, before the wait for the terminal. The rate measures
        // sending, and exactness checks arrival.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        // Waits for as many bytes as the text's UTF-8 form, or gives up after a second with no new
        // output.
        const QString received =
            QString::fromUtf8(bench::collect([&] { return xterm.received(); }, text.toUtf8().size()));
        // The mean of the per-run rates, not the total characters over the total time.
        totalRate += characters / seconds;
        totalExact += bench::exactShare(text, received);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["chars_per_s"] = totalRate / runs;
    state.counters["exact_pct"] = 100.0 * totalExact / runs;
    results[name] = {totalRate / runs, totalExact / runs, static_cast<int>(runs)};
}

void registerAll()
{
    struct Entry {
        const char* name;
        const QString& text;
        bool xdotool;
    };
    const Entry entries[] = {
        {"ours/ascii", asciiText(), false},
        {"xdotool/ascii", asciiText(), true},
        {"ours/unicode", unicodeText(), false},
        {"xdotool/unicode", unicodeText(), true},
    };
    for (const Entry& e : entries) {
        // Copied out of the entry because the lambda must own its captures: the entries array is
        // local to this function.
        const std::string name = e.name;
        const QString& text = e.text;
        const bool xdotool = e.xdotool;
        benchmark::RegisterBenchmark(("typing/" + name).c_str(),
                                     [text, xdotool, name](benchmark::State& state) { typeText(state, text, xdotool, name); })
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    }
}

void printSummary()
{
    for (const char* kind : {"ascii", "unicode"}) {
        const Result ours = results[std::string("ours/") + kind];
        const Result xdotool = results[std::string("xdotool/") + kind];
        std::printf("%s: ours %.0f chars/s, %.1f %% exact; xdotool %.0f chars/s, %.1f %% exact; rate ratio %.2f\n", kind,
                    ours.charsPerSecond, 100 * ours.exact, xdotool.charsPerSecond, 100 * xdotool.exact,
                    xdotool.charsPerSecond > 0 ? ours.charsPerSecond / xdotool.charsPerSecond : 0.0);
    }
    const Result oursAscii = results["ours/ascii"], oursUnicode = results["ours/unicode"];
    const Result xdoAscii = results["xdotool/ascii"], xdoUnicode = results["xdotool/unicode"];
    // The 1 ms pause after each character allows 1000 characters a second; xdotool's rate where lower.
    const double limit = std::min(xdoAscii.charsPerSecond > 0 ? xdoAscii.charsPerSecond : 1000.0, 1000.0);
    const double asciiShare = oursAscii.charsPerSecond / limit;
    const double unicodeShare = oursUnicode.charsPerSecond / limit;
    const double unicodeRatio = xdoUnicode.charsPerSecond > 0 ? oursUnicode.charsPerSecond / xdoUnicode.charsPerSecond : 0;
    const auto verdict = [](bool ok) { return ok ? "OK" : "MISSED"; };
    std::printf("limit: %.0f chars/s (the lower of xdotool's ASCII rate and 1000)\n", limit);
    std::printf("goal ASCII at least 0.95 of the limit: %.2f %s\n", asciiShare, verdict(asciiShare >= 0.95));
    std::printf("goal Unicode at least 1.0 x xdotool's Unicode rate at 100 %% exact: %.2f x, %.1f %% exact %s\n",
                unicodeRatio, 100 * oursUnicode.exact, verdict(unicodeRatio >= 1.0 && oursUnicode.exact == 1.0));
    std::printf("Unicode as a share of the limit: %.2f (long-term goal 0.9) %s\n", unicodeShare,
                verdict(unicodeShare >= 0.9));
    std::printf("goal 100 %% exact on both texts: %s\n", verdict(oursAscii.exact == 1.0 && oursUnicode.exact == 1.0));
}

} // namespace
} // namespace ombrix

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ombrix::testsupport::Xvfb xvfb;
    QString error;
    // A missing Xvfb ends the run with status 0 and a message instead of a failure.
    if (!xvfb.start({}, &error)) {
        std::printf("typing benchmark skipped: %s\n", error.toStdString().c_str());
        return 0;
    }
    ombrix::xvfb = &xvfb;
    // Points this process's X11 output at the private server.
    qputenv("DISPLAY", xvfb.display().toUtf8());
    qputenv("LC_ALL", "C.UTF-8");
    // Registered before Initialize so that benchmark filters can select these names.
    ombrix::registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after all benchmarks, when results holds every entry that ran.
    ombrix::printSummary();
    return 0;
}
