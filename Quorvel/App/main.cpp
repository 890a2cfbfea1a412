#include "Quorvel/App/AppDelegate.h"
#include "Quorvel/App/Settings.h"

#include <QApplication>

#include <cstdlib>

namespace {

QtMessageHandler qtHandler = nullptr;

// Qt's platform set-up warns when XDG_RUNTIME_DIR is unset, as it is in a start from cron, ssh or
// sudo; nothing of Tolvan's depends on it, so that start stays as quiet as any other.
void quietAboutTheRuntimeFolder(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
    qtHandler(type, context, message);
}

// On X the toolkit draws each window in a shared memory segment whose descriptor the X server
// passes over the connection; with none free at that moment the connection breaks, and the
// program ends or hangs inside the toolkit with the session unsaved. Drawn over the connection
// itself, a window needs no descriptor once the program is connected. Answers whether it was set
// here: a value the user set stands, and programs started from here do not inherit ours.
bool drawWithoutPassedDescriptors() {
    if (std::getenv("QT_XCB_NO_MITSHM")) return false;
    return ::setenv("QT_XCB_NO_MITSHM", "1", 1) == 0;
}

} // namespace

int main(int argc, char** argv) {
    Quorvel::AppDelegate::chooseWindowPlatform();
    const bool setDrawing = drawWithoutPassedDescriptors();
    qtHandler = qInstallMessageHandler(quietAboutTheRuntimeFolder);
    QApplication app(argc, argv);
    if (setDrawing) ::unsetenv("QT_XCB_NO_MITSHM");
    qInstallMessageHandler(qtHandler);
    // Names the data folder (~/.local/share/Tolvan).
    QApplication::setApplicationName(QStringLiteral("Tolvan"));
    Quorvel::AppDelegate delegate(QApplication::arguments(), Quorvel::Settings::standard());
    return delegate.run();
}
