#pragma once

#include <QStyledItemDelegate>

namespace Quorvel {

// Paints one row of the JSON outline: the indent, the disclosure mark of an item with children,
// the key in "jsonKey" and the value in its colour, and the selection in "codeCurrentLine".
// A click on the mark expands or collapses the row.
class JsonViewRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int indentation = 14;
    static constexpr int markWidth = 14;
    // Texts drawn in a row are cut here: the row shows no more than a screen's worth anyway.
    static constexpr int maximumDrawnLength = 2000;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Where the disclosure mark of a row lies.
    static QRect markRect(const QRect& rowRect, int depth);

signals:
    void markClicked(const QModelIndex& index);

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
};

} // namespace Quorvel
