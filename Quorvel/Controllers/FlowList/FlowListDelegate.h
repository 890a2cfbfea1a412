#pragma once

#include <QStyledItemDelegate>

#include <functional>

namespace Quorvel {

class Flow;

// Paints one flow in two lines: the method, the host (cut in the middle when long) and one status
// element (the status code in its class's colour, with a spinner beside it while the body still
// arrives, an error icon, a spinner, "WebSocket" or a paused icon) on the first; the decoded path
// on the second. Rows are 47 apart: 42 of row and 5 of spacing, with a thin separator along the
// bottom that is left out next to the selection.
class FlowListDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    // The element that says where a flow stands, the first that applies, in this order.
    enum class StatusElement { paused, error, webSocket, receiving, statusCode, progress };
    static StatusElement statusElement(const Flow& flow);
    // Where a row of `rowRect` draws its spinner for the element; empty for one without.
    static QRect spinnerRect(StatusElement element, const Flow& flow, const QRect& rowRect);

    explicit FlowListDelegate(QObject* parent = nullptr);

    static constexpr int rowHeight = 42;
    static constexpr int rowSpacing = 5;
    static constexpr int rowPitch = rowHeight + rowSpacing;
    static constexpr int contentInsetX = 10;
    static constexpr int contentInsetY = 6;
    static constexpr int iconSize = 12;
    static constexpr int lineSpacing = 4;

    // The spinner's frame to draw, and a call made whenever a spinner was drawn (the list's
    // animation timer keeps going while one shows).
    void setSpinnerFrame(std::function<int()> frame) { spinnerFrame_ = std::move(frame); }
    void setSpinnerShown(std::function<void()> shown) { spinnerShown_ = std::move(shown); }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    std::function<int()> spinnerFrame_;
    std::function<void()> spinnerShown_;
};

} // namespace Quorvel
