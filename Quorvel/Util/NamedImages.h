#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

class QPainter;
class QRectF;

namespace Quorvel {

// The application's named images: renders of Adwaita's symbolic icons embedded at 1x and 2x
// ("Images/NAME.png" and "Images/NAME@2x.png"), and the few that are drawn here ("statistics",
// the application icon). Symbolic icons are grey shapes: callers tint them, normally with the
// text colour.
namespace NamedImages {

// Both scales of the image, untinted; a null icon for an unknown name.
QIcon icon(const QString& name);
// The image tinted with the colour (the palette's text colour by default).
QIcon tintedIcon(const QString& name, const QColor& color = QColor());
// One render at the logical size for the device pixel ratio, tinted.
QPixmap pixmap(const QString& name, const QSize& size, qreal devicePixelRatio, const QColor& color = QColor());

// Drawn in code: a document with an arrow-less cross of traffic lines, in the accent colours.
QIcon applicationIcon();

// One frame (0 to frameCount - 1) of the spinning progress indicator, drawn in `rect`.
inline constexpr int spinnerFrameCount = 12;
void paintSpinner(QPainter& painter, const QRectF& rect, int frame, const QColor& color);
// The same frame as a pixmap of the logical size, made once per frame, size, scale and colour.
QPixmap spinnerPixmap(int frame, const QSize& size, qreal devicePixelRatio, const QColor& color);

} // namespace NamedImages

// The image's shape filled with the colour: every pixel keeps its alpha and takes the colour.
QImage tinted(const QImage& image, const QColor& color);
QPixmap tinted(const QPixmap& pixmap, const QColor& color);
QIcon tinted(const QIcon& icon, const QColor& color);

} // namespace Quorvel
