#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace Quorvel::WindowPlacement {

// The frame rectangle `frame` made to lie inside `available`: first no larger than it, though
// never below `minimumFrame`, then moved the least distance that puts it inside. A frame that
// still cannot fit keeps its top-left corner, with the title bar and its buttons, on the area.
QRect fitFrame(const QRect& frame, const QSize& minimumFrame, const QRect& available);

// Places the top-level window, before it shows, wholly inside the available area of its screen
// (the screen under its frame's centre). A window that has no place of its own yet is centred on
// the window it opens from: its parent's window, else the active window. The frame counts,
// title bar included: its size is the window's own once shown, else that of another shown
// window, else none. Maximised, full-screen and minimised windows are left to the window system.
void place(QWidget* window);

// Once per application: every top-level window and dialog is placed as it is about to show.
void install();

} // namespace Quorvel::WindowPlacement
