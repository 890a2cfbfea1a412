// The main of every window test program: a QApplication on the offscreen platform (unless the
// environment names another) with a 1600 by 1000 screen, placing windows as the program does, in a
// temporary home folder with the application's defaults registered, the embedded fonts installed
// and the main queue running on Qt's event loop.

#include "tests/Support/Window/WindowTesting.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "CoreTolvan/Util/ProgramThreads.h"
#include "Quorvel/App/ApplicationStartup.h"
#include "Quorvel/App/QtMainQueuePoster.h"
#include "Quorvel/App/RootCertificateAuthority.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Util/WindowPlacement.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace {

std::filesystem::path home;

// Making a root authority takes a good part of a second: one is kept in the build tree and
// copied into each test home.
void installRootAuthority() {
    namespace fs = std::filesystem;
    const fs::path cached = fs::path(TOLVAN_BINARY_DIR) / "tests" / "window-test-root.pem";
    std::error_code error;
    if (!Quorvel::RootCertificateAuthority::load(cached)) {
        fs::create_directories(cached.parent_path(), error);
        const fs::path made = cached.parent_path() / ("window-test-root-" + std::to_string(::getpid()) + ".pem");
        Quorvel::RootCertificateAuthority::create(made);
        // Another test process may be doing the same; the rename keeps the file whole either way.
        fs::rename(made, cached, error);
    }
    fs::create_directories(Quorvel::RootCertificateAuthority::folderPath(), error);
    fs::copy_file(cached, Quorvel::RootCertificateAuthority::filePath(), fs::copy_options::overwrite_existing, error);
    fs::permissions(Quorvel::RootCertificateAuthority::filePath(), fs::perms::owner_read | fs::perms::owner_write,
                    error);
}

} // namespace

namespace TolvanWindowTest {

const std::filesystem::path& homeFolder() {
    return home;
}

} // namespace TolvanWindowTest

int main(int argc, char** argv) {
    QTemporaryDir temporaryHome;
    if (!temporaryHome.isValid()) return 1;
    home = temporaryHome.path().toStdString();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The offscreen screen as big as a common desktop's (it is 800 by 800 otherwise), so that
    // windows open at the size and place they have on one.
    if (std::string_view(::getenv("QT_QPA_PLATFORM")) == "offscreen") {
        const std::filesystem::path screens = home / "offscreen-screens.json";
        std::ofstream(screens) << R"({"screens": [{"name": "OffscreenScreen", "x": 0, "y": 0, "width": 1600, "height": 1000}]})";
        ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens.string()).c_str(), 1);
    }

    QApplication app(argc, argv);
    Quorvel::WindowPlacement::install();
    QApplication::setApplicationName(QStringLiteral("Tolvan"));
    CoreTolvan::MainQueue::install(std::make_shared<Quorvel::QtMainQueuePoster>());
    Quorvel::ApplicationStartup::launch(*Quorvel::Settings::standard());
    Quorvel::Fonts::installEmbeddedFonts();
    installRootAuthority();

    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    CoreTolvan::MainQueue::install(nullptr);
    // As the application does: no thread of ours runs on into the destruction of the globals.
    return CoreTolvan::ProgramThreads::finish(result);
}
