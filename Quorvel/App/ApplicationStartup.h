#pragma once

#include <filesystem>

namespace Quorvel {

class Settings;

// The launch steps that come before the core is made, shared by the windowed and the headless
// application. Needs the application object with its name set.
class ApplicationStartup {
public:
    // ~/.local/share/Tolvan (the application data location).
    static std::filesystem::path dataFolderPath();

    // Makes the data folder when it is missing (mode 0700: it holds captured traffic; a failure
    // is logged and otherwise ignored).
    static void makeDataFolder();

    // Makes the data folder, starts OpenSSL and libcurl, and registers the bundled default settings.
    // Throws std::runtime_error when the defaults cannot be registered: the application cannot run
    // without them.
    static void launch(Settings& settings);
};

} // namespace Quorvel
