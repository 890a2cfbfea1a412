#pragma once

#include <QStyledItemDelegate>

namespace Quorvel {

// Paints every row of the sidebar, by the row's kind: a title with a count at the right (All
// Flows without one, the breakpoint row's as a badge), a rule as its kind above its name with
// "Disabled" and its count at the right (34 pixels high), a group header with its add button while
// the pointer is over it, the centred button of an empty group, the placeholder of an empty host
// tree. Other rows are 22 pixels high. Nothing but painting: the outline places the hit areas with the
// same geometry.
class SidebarCellDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    ~SidebarCellDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr int rowHeight = 22;
    static constexpr int ruleRowHeight = 34;
    static constexpr int margin = 4;

    // Where a header's add button is drawn in its row.
    static QRect addButtonRect(const QRect& row);
    // Where the "Hide" or "Show" text of a collapsible header is drawn in its row.
    static QRect disclosureTextRect(const QRect& row, bool expanded);
    // Where an empty group's button is drawn in its row.
    static QRect emptyListButtonRect(const QRect& row, const QString& title);

    // The colour of text that says less than the secondary text (placeholders, "Disabled").
    static QColor tertiaryLabelColor(const QPalette& palette);
};

} // namespace Quorvel
