#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonViewRowDelegate.h"

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineModel.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/Fonts.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace Quorvel {

QRect JsonViewRowDelegate::markRect(const QRect& rowRect, int depth) {
    return QRect(rowRect.left() + 4 + depth * indentation, rowRect.top(), markWidth, rowRect.height());
}

QSize JsonViewRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return QSize(200, QFontMetrics(codeFont()).height() + 4);
}

void JsonViewRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    painter->save();
    if (option.state & QStyle::State_Selected) painter->fillRect(option.rect, color(Colors::codeCurrentLine));
    const int depth = index.data(JSONOutlineModel::depthRole).toInt();
    const QRect mark = markRect(option.rect, depth);
    if (index.data(JSONOutlineModel::expandableRole).toBool()) {
        const bool expanded = index.data(JSONOutlineModel::expandedRole).toBool();
        const QPointF c = QRectF(mark).center();
        QPainterPath triangle;
        if (expanded) {
            triangle.moveTo(c.x() - 4, c.y() - 2);
            triangle.lineTo(c.x() + 4, c.y() - 2);
            triangle.lineTo(c.x(), c.y() + 3);
        } else {
            triangle.moveTo(c.x() - 2, c.y() - 4);
            triangle.lineTo(c.x() + 3, c.y());
            triangle.lineTo(c.x() - 2, c.y() + 4);
        }
        triangle.closeSubpath();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->fillPath(triangle, secondaryLabelColor(option.palette));
    }
    painter->setFont(codeFont());
    const QFontMetrics metrics(codeFont());
    int x = mark.right() + 4;
    const int baseline = option.rect.top() + (option.rect.height() + metrics.ascent() - metrics.descent()) / 2;
    QString key = index.data(JSONOutlineModel::keyTextRole).toString();
    if (!key.isEmpty()) {
        key.truncate(maximumDrawnLength);
        painter->setPen(color(Colors::jsonKey));
        painter->drawText(x, baseline, key);
        x += metrics.horizontalAdvance(key);
    }
    QString value = index.data(JSONOutlineModel::valueTextRole).toString();
    value.truncate(maximumDrawnLength);
    painter->setPen(index.data(JSONOutlineModel::valueColorRole).value<QColor>());
    painter->drawText(x, baseline, metrics.elidedText(value, Qt::ElideRight, std::max(0, option.rect.right() - x - 4)));
    painter->restore();
}

bool JsonViewRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) {
    if (event->type() == QEvent::MouseButtonPress && index.data(JSONOutlineModel::expandableRole).toBool()) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const int depth = index.data(JSONOutlineModel::depthRole).toInt();
        if (markRect(option.rect, depth).adjusted(-2, 0, 2, 0).contains(mouse->position().toPoint())) {
            emit markClicked(index);
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

} // namespace Quorvel
