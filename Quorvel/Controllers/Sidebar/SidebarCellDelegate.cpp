/*
 * Draws one sidebar row at a time: the style paints the row's panel, then a switch on the row's
 * kind picks the layout of its texts. What a row shows comes through the index's roles, and
 * nothing is kept between calls but three fonts built once. Counts and marks are measured first,
 * and the title or name gets the width that is left. Painting takes the add button, the disclosure
 * word and the empty group's button from the static rectangle functions, so hit areas placed with
 * them match the drawing.
 */
#include "Quorvel/Controllers/Sidebar/SidebarCellDelegate.h"

#include "Quorvel/Controllers/Sidebar/SidebarModel.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/CountText.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Util/NamedImages.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTreeView>

namespace Quorvel {

namespace {

using RowKind = SidebarModel::RowKind;

constexpr int addButtonSize = 16;
constexpr int badgePadding = 6;

// Built on the first call and not at load time, because a QFont needs the application object; it
// then stays the same for the rest of the run, as do the two fonts below.
const QFont& titleFont() {
    static const QFont font = Fonts::systemFont(ControlSize::small);
    return font;
}

const QFont& headerFont() {
    static const QFont font = Fonts::systemFont(ControlSize::small, FontWeight::medium);
    return font;
}

const QFont& boldFont() {
    static const QFont font = Fonts::systemFont(ControlSize::small, FontWeight::bold);
    return font;
}

// The one source of the word: disclosureTextRect measures it and paint draws it, so the rectangle
// always fits the text.
QString disclosureText(bool expanded) {
    return expanded ? QObject::tr("Hide") : QObject::tr("Show");
}

void drawText(QPainter* painter, const QRect& rect, const QString& text, const QFont& font, const QColor& color,
              Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter, Qt::TextElideMode elide = Qt::ElideMiddle) {
    painter->setFont(font);
    painter->setPen(color);
    // Elided with the font it is drawn in, or the cut would miss the rectangle's width. Font and
    // pen stay set on the painter, which is why paint saves and restores around the rows.
    const QString shown = QFontMetrics(font).elidedText(text, elide, rect.width());
    painter->drawText(rect, static_cast<int>(alignment) | Qt::TextSingleLine, shown);
}

// A title at the left and, when the row has one, its count at the right: the title is cut in the
// middle before the count gives up any of its width.
void paintNumbered(QPainter* painter, const QRect& rect, const QString& title, const QVariant& count, bool badge,
                   const QColor& text, const QColor& secondary, const QPalette& palette) {
    QRect titleRect = rect;
    // An invalid variant means that the row has no count; a count of 0 is valid and is drawn.
    if (count.isValid()) {
        const QString number = countText(count.toLongLong());
        const QFont& font = badge ? boldFont() : titleFont();
        // A badge has padding on both sides of its number: a number 14 pixels wide gives 14 + 2 *
        // 6 = 26.
        const int width = QFontMetrics(font).horizontalAdvance(number) + (badge ? 2 * badgePadding : 0);
        const QRect countRect(rect.right() - width + 1, rect.top(), width, rect.height());
        if (badge) {
            // In a row 22 pixels high the pill is 22 - 7 = 15 high, and half of that as radius
            // makes its ends round.
            const QRectF pill = QRectF(countRect).adjusted(0, 3.5, 0, -3.5);
            QPainterPath path;
            path.addRoundedRect(pill, pill.height() / 2, pill.height() / 2);
            // Saved and restored so that antialiasing does not outlast the pill.
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            QColor fill = palette.color(QPalette::Text);
            fill.setAlphaF(0.18f);
            painter->fillPath(path, fill);
            painter->restore();
            drawText(painter, countRect, number, font, text, Qt::AlignCenter, Qt::ElideNone);
        } else {
            drawText(painter, countRect, number, font, secondary, Qt::AlignRight | Qt::AlignVCenter, Qt::ElideNone);
        }
        // QRect::right() is the last pixel inside. With the count starting at 170 the title ends
        // at 165, and the four pixels 166 to 169 stay free.
        titleRect.setRight(countRect.left() - SidebarCellDelegate::margin - 1);
    }
    drawText(painter, titleRect, title, titleFont(), text);
}

// A rule: its kind above its name, and at the right "Disabled" while it is off, then its count.
void paintRule(QPainter* painter, const QRect& rect, const QModelIndex& index, bool selected, const QColor& text,
               const QPalette& palette) {
    const QColor secondary = selected ? text : secondaryLabelColor(palette);
    const QColor tertiary = selected ? text : SidebarCellDelegate::tertiaryLabelColor(palette);
    QRect right = rect;
    const QString count = countText(index.data(SidebarModel::countRole).toLongLong());
    const QFontMetrics metrics(titleFont());
    int width = metrics.horizontalAdvance(count);
    drawText(painter, QRect(rect.right() - width + 1, rect.top(), width, rect.height()), count, titleFont(), secondary,
             Qt::AlignRight | Qt::AlignVCenter, Qt::ElideNone);
    // From here on, right.right() is the last free pixel. With rect ending at 195 and a count 14
    // wide, the count takes 182 to 195 and the free part ends at 177.
    right.setRight(rect.right() - width - SidebarCellDelegate::margin);
    // A word at the right of the name, before the count.
    const auto mark = [&](const QString& word, const QColor& color) {
        const int wordWidth = metrics.horizontalAdvance(word);
        drawText(painter, QRect(right.right() - wordWidth + 1, rect.top(), wordWidth, rect.height()), word, titleFont(),
                 color, Qt::AlignRight | Qt::AlignVCenter, Qt::ElideNone);
        // Moves the free edge past the word, so a second mark lands to the left of the first, and
        // the name below gets what remains.
        right.setRight(right.right() - wordWidth - SidebarCellDelegate::margin);
    };
    if (!index.data(SidebarModel::ruleEnabledRole).toBool()) mark(QObject::tr("Disabled"), tertiary);
    // Its script runs no more; the row's tooltip says why.
    if (!index.data(SidebarModel::ruleStuckRole).toString().isEmpty()) {
        mark(QObject::tr("Stuck"), selected ? text : color(Colors::status5xx, palette));
    }
    // A row of 34 pixels splits into two halves of 17. The kind sits at the bottom of the upper
    // one and the name at the top of the lower one, so they meet in the middle; an odd height
    // gives its extra pixel to the name.
    const int middle = rect.top() + rect.height() / 2;
    const QRect upper(rect.left(), rect.top(), right.width(), middle - rect.top());
    const QRect lower(rect.left(), middle, right.width(), rect.bottom() - middle + 1);
    drawText(painter, upper, index.data(SidebarModel::ruleKindRole).toString(), titleFont(), text,
             Qt::AlignLeft | Qt::AlignBottom, Qt::ElideRight);
    drawText(painter, lower, index.data(Qt::DisplayRole).toString(), titleFont(), secondary, Qt::AlignLeft | Qt::AlignTop,
             Qt::ElideRight);
}

} // namespace

SidebarCellDelegate::~SidebarCellDelegate() = default;

// The palette's own text colour at 35 percent opacity, so it follows a light or a dark palette.
QColor SidebarCellDelegate::tertiaryLabelColor(const QPalette& palette) {
    QColor text = palette.color(QPalette::WindowText);
    text.setAlphaF(0.35f);
    return text;
}

// For a row 200 pixels wide and 22 high at the origin, the button starts at x = 199 - 4 - 16 + 1 =
// 180 and y = (22 - 16) / 2 = 3, which leaves the margin of 4 at its right.
QRect SidebarCellDelegate::addButtonRect(const QRect& row) {
    return QRect(row.right() - margin - addButtonSize + 1, row.top() + (row.height() - addButtonSize) / 2, addButtonSize,
                 addButtonSize);
}

QRect SidebarCellDelegate::disclosureTextRect(const QRect& row, bool expanded) {
    const int width = QFontMetrics(headerFont()).horizontalAdvance(disclosureText(expanded));
    return QRect(row.right() - margin - width + 1, row.top(), width, row.height());
}

// Wider than the bold title by one margin on each side. In a row 22 high at the origin the button
// is 18 high and its top is 10 - 9 + 1 = 2, which leaves two pixels above and two below.
QRect SidebarCellDelegate::emptyListButtonRect(const QRect& row, const QString& title) {
    const QSize size(QFontMetrics(boldFont()).horizontalAdvance(title) + 2 * margin, row.height() - 4);
    return QRect(QPoint(row.center().x() - size.width() / 2, row.center().y() - size.height() / 2 + 1), size);
}

QSize SidebarCellDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const QString title = index.data(Qt::DisplayRole).toString();
    const bool rule = static_cast<RowKind>(index.data(SidebarModel::kindRole).toInt()) == RowKind::rule;
    // The title's width gets 24 pixels on top. The height depends on the kind alone, which is what
    // leaves a rule room for its two lines.
    return QSize(QFontMetrics(titleFont()).horizontalAdvance(title) + 6 * margin, rule ? ruleRowHeight : rowHeight);
}

void SidebarCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem panel = option;
    initStyleOption(&panel, index);
    // initStyleOption has just filled in the row's text and icon; both are emptied because the
    // texts are drawn by the code below, in its own layout.
    panel.text.clear();
    panel.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    const auto kind = static_cast<RowKind>(index.data(SidebarModel::kindRole).toInt());
    const QString title = index.data(Qt::DisplayRole).toString();
    const QPalette& palette = option.palette;
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
    // A view in an inactive window takes its text colours from the inactive group, to match the
    // selection drawn behind them.
    const QPalette::ColorGroup group = option.state.testFlag(QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
    const QColor text = palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondary = selected ? text : secondaryLabelColor(palette);
    // The inset is for texts laid out here. The static rectangle functions are given option.rect
    // instead, since they take off the margin themselves.
    const QRect rect = option.rect.adjusted(margin, 0, -margin, 0);

    painter->save();
    switch (kind) {
    case RowKind::allFlows:
    case RowKind::breakpoint:
    case RowKind::filter:
    case RowKind::pathSegment:
        paintNumbered(painter, rect, title, index.data(SidebarModel::countRole), kind == RowKind::breakpoint, text,
                      secondary, palette);
        break;
    case RowKind::rule:
        paintRule(painter, rect, index, selected, text, palette);
        break;
    case RowKind::filterGroup:
    case RowKind::ruleGroup:
    case RowKind::urlGroup: {
        drawText(painter, rect, title, headerFont(), secondaryLabelColor(palette));
        // The header's control at the right appears only while the pointer is over the row.
        if (!hovered) break;
        if (kind == RowKind::urlGroup) {
            const auto* tree = qobject_cast<const QTreeView*>(widget);
            // When the widget is not a tree view the header counts as collapsed and offers "Show".
            const bool expanded = tree && tree->isExpanded(index);
            drawText(painter, disclosureTextRect(option.rect, expanded), disclosureText(expanded), headerFont(),
                     secondaryLabelColor(palette), Qt::AlignRight | Qt::AlignVCenter, Qt::ElideNone);
        } else {
            const QRect button = addButtonRect(option.rect);
            // The pixmap is asked for in the device's pixel ratio, so the icon stays sharp on a
            // scaled screen.
            const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
            painter->drawPixmap(button, NamedImages::pixmap(QStringLiteral("sidebarAdd"), button.size(), ratio,
                                                            secondaryLabelColor(palette)));
        }
        break;
    }
    case RowKind::emptyFilterList:
    case RowKind::emptyRuleList:
        drawText(painter, emptyListButtonRect(option.rect, title), title, boldFont(), tertiaryLabelColor(palette),
                 Qt::AlignCenter, Qt::ElideNone);
        break;
    case RowKind::emptyPathTree:
        drawText(painter, rect, title, titleFont(), tertiaryLabelColor(palette));
        break;
    default:
        break;
    }
    painter->restore();
}

} // namespace Quorvel
