#pragma once

// The application of a window benchmark: Qt's offscreen platform (unless another is named) in a
// temporary home, so the user's settings and session are never touched; the main queue on its
// event loop, the settings with their registered defaults, and the embedded fonts.

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/ApplicationStartup.h"
#include "Quorvel/App/QtMainQueuePoster.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Util/Fonts.h"

#include <QApplication>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace TolvanBench {

class OffscreenApplication {
public:
    OffscreenApplication(int& argc, char** argv) : application_(argc, argv) {
        QApplication::setApplicationName(QStringLiteral("Tolvan"));
        CoreTolvan::MainQueue::install(std::make_shared<Quorvel::QtMainQueuePoster>());
        Quorvel::ApplicationStartup::launch(*Quorvel::Settings::standard());
        Quorvel::Fonts::installEmbeddedFonts();
    }

private:
    // Made before the application, which reads the environment.
    struct Home {
        QTemporaryDir folder;
        Home() {
            ::setenv("HOME", folder.path().toUtf8().constData(), 1);
            ::setenv("XDG_CONFIG_HOME", (folder.path() + "/.config").toUtf8().constData(), 1);
            ::setenv("XDG_DATA_HOME", (folder.path() + "/.local/share").toUtf8().constData(), 1);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        }
    } home_;
    QApplication application_;
};

} // namespace TolvanBench
