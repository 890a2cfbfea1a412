#include "Quorvel/Util/ProgramLaunch.h"

#include <QDesktopServices>
#include <QUrl>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Quorvel {

namespace {

// Set on the thread that launches, which is the one thread of its forked child.
thread_local bool launching = false;

// In the child between fork and exec: system calls only. Marking in the parent instead would race
// with the threads that make descriptors meanwhile.
void markDescriptorsCloseOnExec() {
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: one at a time.
    rlimit limit{};
    const rlim_t last =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1024;
    for (rlim_t fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

void registerForkHandler() {
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] {
            if (launching) markDescriptorsCloseOnExec();
        });
        return true;
    }();
    (void)registered;
}

} // namespace

void launchWithoutOurDescriptors(const std::function<void()>& launch) {
    registerForkHandler();
    // QProcess (Qt 6.4) starts programs with fork(), which runs the handler in the child; under
    // vfork or posix_spawn it would not run, and the launch test would fail.
    launching = true;
    struct Reset {
        ~Reset() { launching = false; }
    } reset;
    launch();
}

bool openUrlExternally(const QUrl& url) {
    bool opened = false;
    launchWithoutOurDescriptors([&] { opened = QDesktopServices::openUrl(url); });
    return opened;
}

} // namespace Quorvel
