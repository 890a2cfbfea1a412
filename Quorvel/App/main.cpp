#include "Quorvel/App/AppDelegate.h"
#include "Quorvel/App/Settings.h"

#include <QApplication>

int main(int argc, char** argv) {
    Quorvel::AppDelegate::chooseWindowPlatform();
    QApplication app(argc, argv);
    // Names the data folder (~/.local/share/Tolvan).
    QApplication::setApplicationName(QStringLiteral("Tolvan"));
    Quorvel::AppDelegate delegate(QApplication::arguments(), Quorvel::Settings::standard());
    return delegate.run();
}
