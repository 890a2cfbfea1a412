#pragma once

#include <QObject>

#include <set>

class QWidget;

namespace Quorvel {

// Keeps free-standing windows (the rule editors) until they close: a held window is deleted when
// it closes, and leaves the holder then.
class WindowHolder : public QObject {
    Q_OBJECT

public:
    static WindowHolder& shared();

    // Holding a window twice keeps one entry.
    void hold(QWidget* window);
    const std::set<QWidget*>& windows() const { return windows_; }

private:
    using QObject::QObject;
    std::set<QWidget*> windows_; // deleted on close by Qt
};

// Restores the window when it is minimised, raises it and gives it the keyboard focus, where the
// platform has such a thing (the offscreen platform has no stacking to change).
void bringToFront(QWidget* window);

} // namespace Quorvel
