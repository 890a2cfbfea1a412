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

    // Most desktops start a program with a soft limit of 1024 open files and a far higher hard
    // one, while the proxy takes two descriptors for each connection it relays: the soft limit
    // is raised to the hard one. Nothing in the process waits with select(), which cannot take
    // descriptors above 1023 (the system libraries call it only where we never go, or on
    // descriptors they open at start).
    static void raiseOpenFileLimit();

    // Raises the limit of open files, makes the data folder, starts OpenSSL and libcurl, and
    // registers the bundled default settings.
    // Throws std::runtime_error when the defaults cannot be registered: the application cannot run
    // without them.
    static void launch(Settings& settings);
};

} // namespace Quorvel
