#include "Quorvel/Util/NamedImages.h"

#include "CoreTolvan/Util/Bundle.h"

#include <QApplication>
#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QtMath>

#include <map>
#include <string>

namespace Quorvel {

namespace {

QImage loadImage(const QString& name, const char* suffix) {
    const std::string key = (name + QLatin1String(suffix)).toStdString();
    auto bytes = CoreTolvan::Bundle::data(key, "png", "Images");
    if (!bytes) return {};
    QImage image;
    image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<int>(bytes->size()), "PNG");
    return image;
}

// Symbolic-style grey bars, at a pixel size.
QImage drawStatistics(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x2e, 0x34, 0x36));
    const qreal unit = size / 16.0;
    const qreal heights[] = {6, 11, 8, 13};
    for (int i = 0; i < 4; ++i) {
        const qreal x = (1.5 + i * 3.5) * unit;
        painter.drawRoundedRect(QRectF(x, (15 - heights[i]) * unit, 2.5 * unit, heights[i] * unit), 0.6 * unit,
                                0.6 * unit);
    }
    painter.drawRect(QRectF(0.5 * unit, 15 * unit, 15 * unit, 1 * unit));
    return image;
}

// The 1x and 2x renders of a name; null images when there is none.
struct Renders {
    QImage one;
    QImage two;
};

const Renders& renders(const QString& name) {
    // Node-based: references stay valid as the cache grows.
    static std::map<QString, Renders> cache;
    auto found = cache.find(name);
    if (found != cache.end()) return found->second;
    Renders made;
    if (name == QLatin1String("statistics")) {
        made.one = drawStatistics(16);
        made.two = drawStatistics(32);
    } else {
        made.one = loadImage(name, "");
        made.two = loadImage(name, "@2x");
    }
    if (!made.two.isNull()) made.two.setDevicePixelRatio(2);
    return cache.emplace(name, std::move(made)).first->second;
}

QIcon iconOf(const QImage& one, const QImage& two) {
    QIcon icon;
    if (!one.isNull()) icon.addPixmap(QPixmap::fromImage(one));
    if (!two.isNull()) icon.addPixmap(QPixmap::fromImage(two));
    return icon;
}

QColor orText(const QColor& color) {
    return color.isValid() ? color : QApplication::palette().color(QPalette::WindowText);
}

} // namespace

namespace NamedImages {

QIcon icon(const QString& name) {
    const Renders& r = renders(name);
    return iconOf(r.one, r.two);
}

QIcon tintedIcon(const QString& name, const QColor& color) {
    const Renders& r = renders(name);
    const QColor tint = orText(color);
    return iconOf(tinted(r.one, tint), tinted(r.two, tint));
}

QPixmap pixmap(const QString& name, const QSize& size, qreal devicePixelRatio, const QColor& color) {
    // Made once per name, colour, size and scale: row painting asks for the same few all the time.
    static QHash<QString, QPixmap> cache;
    const QColor tint = orText(color);
    const QString key = QStringLiteral("%1|%2|%3x%4|%5")
                            .arg(name)
                            .arg(tint.rgba())
                            .arg(size.width())
                            .arg(size.height())
                            .arg(devicePixelRatio);
    auto found = cache.constFind(key);
    if (found != cache.constEnd()) return *found;
    const Renders& r = renders(name);
    const QImage& source = (devicePixelRatio > 1 && !r.two.isNull()) ? r.two : r.one;
    QPixmap made;
    if (!source.isNull()) {
        const QSize pixels = size * devicePixelRatio;
        QImage scaled = source.size() == pixels
                            ? source
                            : source.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(devicePixelRatio);
        made = QPixmap::fromImage(tinted(scaled, tint));
    }
    cache.insert(key, made);
    return made;
}

QIcon applicationIcon() {
    static const QIcon made = [] {
        QIcon result;
        for (int size : {16, 32, 64, 128, 256}) {
            QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            const qreal s = size;
            QLinearGradient background(0, 0, 0, s);
            background.setColorAt(0, QColor(0x3a, 0x7b, 0xf2));
            background.setColorAt(1, QColor(0x1d, 0x4e, 0xb8));
            painter.setPen(Qt::NoPen);
            painter.setBrush(background);
            painter.drawRoundedRect(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88), s * 0.2, s * 0.2);
            // Two lanes of traffic passing through a gate.
            QPen lane(Qt::white, s * 0.07, Qt::SolidLine, Qt::RoundCap);
            painter.setPen(lane);
            painter.drawLine(QPointF(s * 0.22, s * 0.38), QPointF(s * 0.78, s * 0.38));
            painter.drawLine(QPointF(s * 0.22, s * 0.62), QPointF(s * 0.78, s * 0.62));
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0xff, 0xc8, 0x3d));
            painter.drawEllipse(QPointF(s * 0.5, s * 0.38), s * 0.09, s * 0.09);
            painter.drawEllipse(QPointF(s * 0.5, s * 0.62), s * 0.09, s * 0.09);
            painter.end();
            result.addPixmap(QPixmap::fromImage(image));
        }
        return result;
    }();
    return made;
}

void paintSpinner(QPainter& painter, const QRectF& rect, int frame, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = rect.center();
    const qreal radius = std::min(rect.width(), rect.height()) / 2.0;
    QPen pen(color, std::max<qreal>(1.2, radius * 0.22), Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < spinnerFrameCount; ++i) {
        // The newest spoke is darkest; older ones fade.
        const int age = (frame - i + spinnerFrameCount) % spinnerFrameCount;
        QColor spoke = color;
        spoke.setAlphaF(static_cast<float>(color.alphaF() * (1.0 - age / double(spinnerFrameCount) * 0.85)));
        pen.setColor(spoke);
        painter.setPen(pen);
        const qreal angle = 2 * M_PI * i / spinnerFrameCount - M_PI / 2;
        const QPointF direction(std::cos(angle), std::sin(angle));
        painter.drawLine(centre + direction * radius * 0.45, centre + direction * radius * 0.9);
    }
    painter.restore();
}

QPixmap spinnerPixmap(int frame, const QSize& size, qreal devicePixelRatio, const QColor& color) {
    static QHash<QString, QPixmap> cache;
    frame = ((frame % spinnerFrameCount) + spinnerFrameCount) % spinnerFrameCount;
    const QString key = QStringLiteral("%1|%2x%3|%4|%5")
                            .arg(frame)
                            .arg(size.width())
                            .arg(size.height())
                            .arg(devicePixelRatio)
                            .arg(color.rgba());
    auto found = cache.constFind(key);
    if (found != cache.constEnd()) return *found;
    QImage image(size * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        paintSpinner(painter, QRectF(QPointF(0, 0), QSizeF(size)), frame, color);
    }
    QPixmap made = QPixmap::fromImage(image);
    cache.insert(key, made);
    return made;
}

} // namespace NamedImages

QImage tinted(const QImage& image, const QColor& color) {
    if (image.isNull()) return image;
    QImage result = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), result.size()), color);
    painter.end();
    result.setDevicePixelRatio(image.devicePixelRatio());
    return result;
}

QPixmap tinted(const QPixmap& pixmap, const QColor& color) {
    if (pixmap.isNull()) return pixmap;
    QPixmap result = QPixmap::fromImage(tinted(pixmap.toImage(), color));
    result.setDevicePixelRatio(pixmap.devicePixelRatio());
    return result;
}

QIcon tinted(const QIcon& icon, const QColor& color) {
    QIcon result;
    for (const QSize& size : icon.availableSizes()) result.addPixmap(tinted(icon.pixmap(size, 1.0), color));
    return result;
}

} // namespace Quorvel
