#include "CoreTolvan/Util/Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace CoreTolvan {

namespace {
std::mutex observerMutex;
std::function<void(std::string_view)> installedObserver; // guarded by observerMutex
} // namespace

void log(const char* format, ...) {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("tolvan", LOG_PID, LOG_USER); });

    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);

    syslog(LOG_NOTICE, "%s", line);
    if (isatty(STDERR_FILENO)) std::fprintf(stderr, "%s\n", line);
    std::lock_guard lock(observerMutex);
    if (installedObserver) installedObserver(line);
}

void setLogObserver(std::function<void(std::string_view line)> observer) {
    std::lock_guard lock(observerMutex);
    installedObserver = std::move(observer);
}

} // namespace CoreTolvan
