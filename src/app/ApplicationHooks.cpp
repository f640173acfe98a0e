#include "app/ApplicationHooks.h"

#include "app/AppDelegate.h"

#include <QCoreApplication>
#include <QEvent>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace ombrix {

QuitRequestFilter::QuitRequestFilter(AppDelegate& controller) : controller_(controller) {}

bool QuitRequestFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
        // Swallowed either way: a quit let through ends the loop after the controller's shutdown,
        // once the work posted before it has run.
        if (controller_.applicationShouldTerminate() == AppDelegate::TerminateReply::terminateNow)
            controller_.terminateAfterPendingWork();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

namespace {

int signalPipeWrite = -1;

void onSignal(int signalNumber)
{
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    if (signalPipeWrite >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(signalPipeWrite, &byte, 1);
    }
}

QString signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGHUP: return QStringLiteral("SIGHUP");
    default: return QStringLiteral("signal %1").arg(signalNumber);
    }
}

} // namespace

TerminationSignalWatcher::TerminationSignalWatcher(Handler handler) : handler_(std::move(handler))
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    readEnd_.reset(ends[0]);
    writeEnd_.reset(ends[1]);
    signalPipeWrite = writeEnd_.get();
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_.get(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readSignal(); });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(s, &action, nullptr);
    // A console reader that goes away (a closed pipe) must not end the program: the write fails
    // and the console ignores it. Kept after this watcher, for the lines of the shutdown.
    ::signal(SIGPIPE, SIG_IGN);
}

TerminationSignalWatcher::~TerminationSignalWatcher()
{
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        std::signal(s, SIG_DFL);
    signalPipeWrite = -1;
    notifier_.reset();
}

void TerminationSignalWatcher::readSignal()
{
    unsigned char byte = 0;
    while (::read(readEnd_.get(), &byte, 1) == 1)
        handler_(signalName(byte));
}

} // namespace ombrix
