/*
 * Tracks open windows in a set that their destroyed signal empties, and brings windows forward.
 */
#include "Quorvel/Util/WindowHolder.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

namespace Quorvel {

WindowHolder& WindowHolder::shared() {
    // The application object owns the holder and deletes it; the QPointer then reads null, so no
    // dangling pointer is returned.
    static QPointer<WindowHolder> holder;
    if (!holder) holder = new WindowHolder(QCoreApplication::instance());
    return *holder;
}

void WindowHolder::hold(QWidget* window) {
    if (!window || windows_.count(window)) return;
    windows_.insert(window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // The pointer serves only as a key here: the widget is already being destroyed.
    connect(window, &QObject::destroyed, this, [this, window] { windows_.erase(window); });
}

void bringToFront(QWidget* window) {
    if (!window) return;
    // Raising an icon shows nothing: a minimised window is restored first.
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) window->raise();
    window->activateWindow();
}

} // namespace Quorvel
