#include "Quorvel/Util/WindowPlacement.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace Quorvel::WindowPlacement {

namespace {

bool isPlacedWindow(const QWidget* widget) {
    if (!widget->isWindow()) return false;
    switch (widget->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Tool: return true;
    default: return false; // pop-ups, tool tips and the like place themselves
    }
}

QMargins marginsOf(const QWidget* window) {
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    return QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                    frame.bottom() - inner.bottom());
}

// What the window system adds around a window that has not been shown framed yet: what it added
// around another; none when no window has been.
QMargins marginsOfAnother(const QWidget* window) {
    for (const QWidget* other : QApplication::topLevelWidgets()) {
        if (other == window || !other->isVisible() || !isPlacedWindow(other)) continue;
        if (const QMargins margins = marginsOf(other); !margins.isNull()) return margins;
    }
    return {};
}

// The window a new window opens from, to be centred on.
const QWidget* anchorOf(const QWidget* window) {
    if (const QWidget* parent = window->parentWidget()) return parent->window();
    if (const QWidget* active = QApplication::activeWindow(); active && active != window) return active;
    for (const QWidget* other : QApplication::topLevelWidgets()) {
        if (other != window && other->isVisible() && other->windowType() == Qt::Window) return other;
    }
    return nullptr;
}

class ShowFilter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Sent before the window is mapped, so the window system first sees it in its place. A
        // spontaneous show is the system's own (a window brought back from the task bar).
        if (event->type() == QEvent::Show && !event->spontaneous() && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget->isWindow()) place(widget);
        }
        return false;
    }
};

} // namespace

QRect fitFrame(const QRect& frame, const QSize& minimumFrame, const QRect& available) {
    const QSize size =
        frame.size().boundedTo(available.size()).expandedTo(minimumFrame.boundedTo(frame.size()));
    // Right and bottom first, then left and top: a frame wider or taller than the area keeps its
    // top-left corner on it.
    const int x = std::max(std::min(frame.x(), available.x() + available.width() - size.width()), available.x());
    const int y = std::max(std::min(frame.y(), available.y() + available.height() - size.height()), available.y());
    return QRect(QPoint(x, y), size);
}

void place(QWidget* window) {
    if (!window || !isPlacedWindow(window)) return;
    if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
    // A window not yet shown framed has no frame of its own: another window's tells how far the
    // window system's reaches.
    const QMargins own = marginsOf(window);
    const QMargins margins = own.isNull() ? marginsOfAnother(window) : own;
    // A top-level window's position is its frame's.
    QRect frame(window->pos(), window->size().grownBy(margins));
    // Showing already counts as visible: only a place given in code counts.
    const bool hasPlace = window->testAttribute(Qt::WA_Moved);
    QScreen* screen = nullptr;
    if (!hasPlace) {
        const QWidget* anchor = anchorOf(window);
        screen = anchor ? anchor->screen() : window->screen();
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return;
        frame.moveCenter(anchor ? anchor->frameGeometry().center() : screen->availableGeometry().center());
    } else {
        screen = QGuiApplication::screenAt(frame.center());
        if (!screen) screen = window->screen();
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return;
    }
    const QRect fitted = fitFrame(frame, window->minimumSize().grownBy(margins), screen->availableGeometry());
    if (fitted == frame && hasPlace) return;
    if (fitted.size() != frame.size()) window->resize(fitted.size().shrunkBy(margins));
    // A window whose frame is not known yet takes a move, once it exists natively, as its inner
    // area's place.
    window->move(own.isNull() ? fitted.topLeft() + QPoint(margins.left(), margins.top()) : fitted.topLeft());
}

void install() {
    static ShowFilter* filter = nullptr;
    if (filter || !qApp) return;
    filter = new ShowFilter(qApp);
    qApp->installEventFilter(filter);
}

} // namespace Quorvel::WindowPlacement
