#pragma once

#include <QAbstractScrollArea>
#include <QColor>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Quorvel {

class HexView;

// The offset gutter at the left of a hex view.
class HexLineGutter : public QWidget {
    Q_OBJECT

public:
    explicit HexLineGutter(HexView* hexView);

    void setBackgroundColor(const QColor& color);
    void setBorderColor(const QColor& color);
    void setDrawsInteriorShadow(bool draws);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HexView* hexView_; // the parent
    QColor background_;
    QColor border_;
    bool drawsInteriorShadow_ = true;
};

// Bytes in rows of sixteen: an offset gutter, the hex column and the text column, scrolled by
// rows. It shows the bytes it is given without copying them; the first edit makes its own copy.
// While editable, hex digits typed insert bytes (the second digit of a pair completes the byte),
// Backspace and Delete remove one.
class HexView : public QAbstractScrollArea {
    Q_OBJECT

public:
    static constexpr int bytesPerRow = 16;

    explicit HexView(QWidget* parent = nullptr);
    ~HexView() override;

    // Shows the bytes, which `owner` keeps alive. Not reported as an edit. The caret stays where
    // it was (within the new length) when `keepCaret`, else it goes to the start.
    void setBytes(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner, bool keepCaret = false);
    void setBytes(std::vector<std::uint8_t> bytes);
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    bool isEditable() const { return editable_; }
    void setEditable(bool editable);

    void setAntialiasing(bool antialiasing);
    void setBackgroundColor(const QColor& color);
    HexLineGutter* lineGutter() const { return gutter_; }

    // The byte the caret stands before.
    std::size_t caret() const { return caret_; }
    void setCaret(std::size_t caret);
    // The first row shown.
    std::size_t firstVisibleRow() const;
    std::size_t rowCount() const;

    // Geometry shared with the gutter.
    int rowHeight() const;
    int gutterWidth() const;

signals:
    // The user changed the bytes.
    void dataChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void updateScrollRange();
    void ensureCaretVisible();
    std::vector<std::uint8_t>& editableBytes();
    void edited();
    int charWidth() const;
    int hexColumnX() const;
    int textColumnX() const;

    std::span<const std::uint8_t> bytes_;
    std::shared_ptr<const void> owner_;
    // Set once the user edits: the bytes shown are then these.
    std::unique_ptr<std::vector<std::uint8_t>> ownBytes_;
    HexLineGutter* gutter_; // child
    bool editable_ = false;
    bool antialiasing_ = true;
    QColor background_;
    std::size_t caret_ = 0;
    // The first digit of a pair was typed into the byte before the caret.
    bool pendingNibble_ = false;
};

} // namespace Quorvel
