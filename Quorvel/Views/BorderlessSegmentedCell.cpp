/*
 * Lays out, draws and selects text segments, with all geometry derived from the labels measured in
 * one shared font. Segment rectangles run left to right from zero, and painting and hit testing
 * both use them, so a click lands on what is drawn. Clicks and arrow keys change the selection
 * through setSelectedSegment and then emit segmentClicked themselves, which keeps selection from
 * code silent.
 */
#include "Quorvel/Views/BorderlessSegmentedCell.h"

#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/Fonts.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace Quorvel {

namespace {

// Space around each label inside its segment.
constexpr int labelPadding = 8;

const QFont& segmentFont() {
    static const QFont font = Fonts::labelFont(ControlSize::small);
    return font;
}

} // namespace

BorderlessSegmentedCell::BorderlessSegmentedCell(QStringList labels, QWidget* parent)
    : QWidget(parent), labels_(std::move(labels)) {
    // Reached with Tab only; a click selects a segment without taking the focus.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

BorderlessSegmentedCell::~BorderlessSegmentedCell() = default;

void BorderlessSegmentedCell::setLabels(QStringList labels) {
    labels_ = std::move(labels);
    // The selection is kept by index, not by label: it moves to whatever label now has that index,
    // and is dropped when the list has become too short.
    if (selected_ >= segmentCount()) selected_ = -1;
    updateGeometry();
    update();
}

void BorderlessSegmentedCell::setSelectedSegment(int segment) {
    if (segment < -1 || segment >= segmentCount()) segment = -1;
    if (segment == selected_) return;
    selected_ = segment;
    update();
}

// The segment must be a valid index, as it is not checked here. Rounding up keeps the label from
// being cut: an advance of 30.2 gives 31 + 16 = 47.
int BorderlessSegmentedCell::segmentWidth(int segment) const {
    const QFontMetricsF metrics(segmentFont());
    return static_cast<int>(std::ceil(metrics.horizontalAdvance(labels_[segment]))) + 2 * labelPadding;
}

QRect BorderlessSegmentedCell::segmentRect(int segment) const {
    // An empty rectangle contains no point, so an invalid index can never be hit.
    if (segment < 0 || segment >= segmentCount()) return {};
    int x = 0;
    for (int i = 0; i < segment; ++i) x += segmentWidth(i);
    return QRect(x, 0, segmentWidth(segment), height());
}

QSize BorderlessSegmentedCell::sizeHint() const {
    int width = 0;
    for (int i = 0; i < segmentCount(); ++i) width += segmentWidth(i);
    const QFontMetricsF metrics(segmentFont());
    return QSize(width, static_cast<int>(std::ceil(metrics.height())) + 8);
}

QSize BorderlessSegmentedCell::minimumSizeHint() const {
    return sizeHint();
}

void BorderlessSegmentedCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(segmentFont());
    const QFontMetricsF metrics(segmentFont());
    const QColor normal = palette().color(QPalette::WindowText);
    const QColor chosen = color(Colors::messageTabSelectedLabel, palette());
    for (int i = 0; i < segmentCount(); ++i) {
        const QString& label = labels_[i];
        // An empty label still takes up its padding, 16 pixels, and can be clicked.
        if (label.isEmpty()) continue;
        const QRectF frame = segmentRect(i);
        const QSizeF measured(metrics.horizontalAdvance(label), metrics.height());
        // Centred both ways, fractions kept.
        const QRectF where(frame.topLeft() + QPointF((frame.width() - measured.width()) / 2,
                                                     (frame.height() - measured.height()) / 2),
                           measured);
        painter.setPen(i == selected_ ? chosen : normal);
        painter.drawText(where, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, label);
    }
}

void BorderlessSegmentedCell::mousePressEvent(QMouseEvent* event) {
    for (int i = 0; i < segmentCount(); ++i) {
        if (segmentRect(i).contains(event->position().toPoint())) {
            setSelectedSegment(i);
            // Emitted even when the segment was already selected, unlike the arrow keys, which
            // emit only on a change.
            emit segmentClicked(i);
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

void BorderlessSegmentedCell::keyPressEvent(QKeyEvent* event) {
    const int step = event->key() == Qt::Key_Left ? -1 : event->key() == Qt::Key_Right ? 1 : 0;
    // Other keys go to the base class, which lets the parent see them. The empty case must leave
    // here too, since std::clamp below needs an upper bound of at least 0.
    if (step == 0 || segmentCount() == 0) {
        QWidget::keyPressEvent(event);
        return;
    }
    // The ends do not wrap: with three segments, Right on 2 stays on 2. With nothing selected
    // (-1), Right and Left both clamp to 0.
    const int next = std::clamp(selected_ + step, 0, segmentCount() - 1);
    if (next != selected_) {
        setSelectedSegment(next);
        emit segmentClicked(next);
    }
}

} // namespace Quorvel
