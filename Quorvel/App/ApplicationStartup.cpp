#include "Quorvel/App/ApplicationStartup.h"

#include "CoreTolvan/TLS/OpenSSLInit.h"
#include "CoreTolvan/Util/Log.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/App/Settings.h"

#include <QStandardPaths>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <sys/resource.h>
#include <sys/stat.h>

namespace Quorvel {

namespace fs = std::filesystem;

fs::path ApplicationStartup::dataFolderPath() {
    return fs::path(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString());
}

void ApplicationStartup::makeDataFolder() {
    const fs::path folder = dataFolderPath();
    std::error_code error;
    if (!folder.empty() && !fs::is_directory(folder, error)) {
        if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            CoreTolvan::log("Cannot create the data folder %s: %s", folder.c_str(), std::strerror(errno));
        }
    }
}

void ApplicationStartup::raiseOpenFileLimit() {
    // Linux's own default ceiling; a container's hard limit can be far above any use, and some
    // programs started from here close every descriptor up to the limit one by one.
    constexpr rlim_t ceiling = 1 << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = std::min(limit.rlim_max, ceiling);
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        CoreTolvan::log("Cannot raise the limit of open files to %llu: %s", static_cast<unsigned long long>(wanted),
                        std::strerror(errno));
    }
}

void ApplicationStartup::launch(Settings& settings) {
    raiseOpenFileLimit();
    makeDataFolder();
    CoreTolvan::OpenSSLInit::run();
    static std::once_flag curlStarted;
    std::call_once(curlStarted, [] { curl_global_init(CURL_GLOBAL_ALL); });
    // Before any script context, and so that the log tells at the start how scripts are stopped.
    CoreTolvan::ScriptTimeLimit::prepareEngine();

    settings.registerBundledDefaults();
}

} // namespace Quorvel
