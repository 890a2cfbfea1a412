#pragma once

#include <QStringList>
#include <QWidget>

namespace Quorvel {

// A segmented control that draws only its labels, centred in their segments: no bezel, border,
// background or separators. The selected label is in "messageTabSelectedLabel", the others in the
// text colour, all in the small label font. A segment without a label draws nothing.
class BorderlessSegmentedCell : public QWidget {
    Q_OBJECT

public:
    explicit BorderlessSegmentedCell(QStringList labels = {}, QWidget* parent = nullptr);
    ~BorderlessSegmentedCell() override;

    void setLabels(QStringList labels);
    const QStringList& labels() const { return labels_; }
    int segmentCount() const { return static_cast<int>(labels_.size()); }

    // -1 when none is selected.
    int selectedSegment() const { return selected_; }
    void setSelectedSegment(int segment);

    // Where each segment lies, for clicks and for tests.
    QRect segmentRect(int segment) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // The user chose a segment (not emitted by setSelectedSegment).
    void segmentClicked(int segment);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int segmentWidth(int segment) const;

    QStringList labels_;
    int selected_ = -1;
};

// A borderless segmented control in which exactly one segment is selected at a time; it draws as
// its base does.
class SingleSelectionSegmentedCell : public BorderlessSegmentedCell {
    Q_OBJECT

public:
    using BorderlessSegmentedCell::BorderlessSegmentedCell;
};

} // namespace Quorvel
