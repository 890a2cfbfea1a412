#include "Quorvel/App/AppDelegate.h"
#include "Quorvel/App/Settings.h"

#include <QApplication>

namespace {

QtMessageHandler qtHandler = nullptr;

// Qt's platform set-up warns when XDG_RUNTIME_DIR is unset, as it is in a start from cron, ssh or
// sudo; nothing of Tolvan's depends on it, so that start stays as quiet as any other.
void quietAboutTheRuntimeFolder(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
    qtHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv) {
    Quorvel::AppDelegate::chooseWindowPlatform();
    qtHandler = qInstallMessageHandler(quietAboutTheRuntimeFolder);
    QApplication app(argc, argv);
    qInstallMessageHandler(qtHandler);
    // Names the data folder (~/.local/share/Tolvan).
    QApplication::setApplicationName(QStringLiteral("Tolvan"));
    Quorvel::AppDelegate delegate(QApplication::arguments(), Quorvel::Settings::standard());
    return delegate.run();
}
