/*
 * Runs the proxy from a terminal. Termination signals cross from the handler to the Qt event loop
 * over a socket pair, so the shutdown runs as ordinary code after exec returns. The order in run
 * matters: signal handlers, main queue poster, default settings, restored session, recording,
 * proxy, event loop, save. The core and the autosave live in an inner block, so they are destroyed
 * while the main queue poster is still installed.
 */
#include "Quorvel/App/HeadlessApplication.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/ApplicationStartup.h"
#include "Quorvel/App/QtMainQueuePoster.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/SessionAutosave.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/FlowStore.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>

#include <sys/socket.h>
#include <unistd.h>

namespace Quorvel {

namespace {

// The signal handler only writes a byte here; the event loop reads it and quits.
int signalPipe[2] = {-1, -1};

// Only async-signal-safe work may happen here: write is allowed, Qt calls and stdio are not. errno
// is put back because the signal can land between a failed call and the code that looks at its
// errno.
void onTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

bool installSignalHandlers() {
    // Made before the handlers are installed, so none of them runs with descriptor -1.
    // Non-blocking ends keep the handler from hanging on a full buffer and let the reader drain
    // until read fails.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted calls such as a blocking read resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) return false;
    // A client that goes away mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // stdout is fully buffered when it goes to a pipe or file; without the flush a program waiting
    // for the status line would not see it.
    std::fflush(stdout);
}

// What the window would show in an alert.
void printError(const std::string& message) {
    std::fprintf(stderr, "tolvan: %s\n", message.c_str());
    std::fflush(stderr);
}

} // namespace

int HeadlessApplication::run(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Names the data folder (~/.local/share/Tolvan).
    QCoreApplication::setApplicationName(QStringLiteral("Tolvan"));

    if (!installSignalHandlers()) {
        std::perror("tolvan: cannot install the signal handlers");
        return 1;
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char bytes[16];
        // The notifier fires for as long as data is waiting, so the socket is emptied; several
        // signals in a row end in one quit.
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        app.quit();
    });

    CoreTolvan::MainQueue::install(std::make_shared<QtMainQueuePoster>());
    const std::shared_ptr<Settings> settings = Settings::standard();
    try {
        ApplicationStartup::launch(*settings);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tolvan: %s\n", error.what());
        return 1;
    }

    int status = 0;
    {
        QuorvelCore core(settings);
        SessionAutosave autosave(SessionAutosave::defaultFilePath());
        if (auto problem = autosave.restoreAtLaunch(core)) printError(*problem);
        core.store().setRecording(true);
        core.startProxy();
        // A status that is neither listening nor an error prints nothing and leaves status at 0,
        // so the event loop still runs.
        std::visit(
            [&](const auto& value) {
                using Value = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, QuorvelCore::ProxyStatus::Listening>) {
                    printLine("Proxy listening on port " + std::to_string(value.port));
                } else if constexpr (std::is_same_v<Value, QuorvelCore::ProxyStatus::Error>) {
                    printLine("Proxy failed to start: " + value.message);
                    status = 1;
                }
            },
            core.proxyStatus().value);

        if (status == 0) {
            app.exec();
            // Updates the proxy posted before the stop reach the flows before they are judged unfinished.
            QCoreApplication::processEvents();
            // Counted before the save, so the closing line tells what was recorded even when the
            // flows are discarded.
            const std::size_t count = core.store().flows().count();
            // There is no one to ask here: "ask" keeps the flows.
            const bool keepFlows = SessionAutosave::keepFlowsDecision(count != 0, settings->value(DefaultsKeys::autosaveSession),
                                                                      false) != SessionAutosave::KeepFlows::discard;
            try {
                autosave.saveAtQuit(core, keepFlows);
            } catch (const std::exception& error) {
                printError(std::string("The session could not be saved: ") + error.what());
                status = 1;
            }
            QCoreApplication::processEvents();
            printLine("Proxy stopped; " + std::to_string(count) + (count == 1 ? " flow" : " flows") + " recorded");
        }
    }
    CoreTolvan::MainQueue::install(nullptr);
    return status;
}

} // namespace Quorvel
