#pragma once

#include <QAbstractScrollArea>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QTextLayout;

namespace Quorvel {

// A read-only view of a UTF-8 text too large for the code view, which lays every line out whole
// before it shows any of it (a line of megabytes takes seconds) and copies and converts the whole
// text when it is set. Here the text stays where its owner keeps it, each line is cut into rows of
// as many bytes as columns fit the width, a cut never inside a character, and only the rows shown
// are laid out, so showing, scrolling and selecting cost the same at any size. The text is shown
// without colouring; it is all there to read, select and copy. Positions are byte offsets into
// the text, always at the start of a character.
class LargeTextView : public QAbstractScrollArea {
    Q_OBJECT

public:
    // Texts with a longer line, or longer as a whole (in bytes), are left to this view: the code
    // view takes about 0.7 ms per kilobyte of a line to lay it out, and 10 to 20 ms per megabyte to
    // take a text in.
    static constexpr std::size_t longestLineForCodeView = 64 * 1024;
    static constexpr std::size_t largestTextForCodeView = 4 * 1024 * 1024;

    static std::size_t longestLineLength(std::string_view text);
    static bool isTooLargeForCodeView(std::string_view text) {
        return text.size() > largestTextForCodeView || longestLineLength(text) > longestLineForCodeView;
    }

    explicit LargeTextView(QWidget* parent = nullptr);
    ~LargeTextView() override;

    // Shows the text, which `owner` keeps alive, from its start and with nothing selected.
    void setText(std::string_view text, std::shared_ptr<const void> owner);
    // Shows nothing and lets the owner go.
    void clear();
    std::string_view text() const { return text_; }

    // The selection as byte positions, start before end; equal when nothing is selected.
    std::pair<std::size_t, std::size_t> selectionPositions() const;
    void setSelection(std::size_t anchor, std::size_t caret);
    void selectAll();
    std::string selectedText() const;
    void copy() const;

    // Zero-based line and column (in characters) of a position.
    std::pair<std::size_t, std::size_t> lineAndColumn(std::size_t position) const;
    std::size_t lineOf(std::size_t position) const;
    // Characters between two positions.
    std::size_t characterCount(std::size_t from, std::size_t to) const;
    // The UTF-16 units before a position, and the position after so many units.
    std::size_t utf16Offset(std::size_t position) const;
    std::size_t positionAtUtf16Offset(std::size_t offset) const;

    // Rows at the present width, and the first one shown.
    std::size_t rowCount() const;
    std::size_t firstVisibleRow() const;
    // The bytes a row holds (at most one more character than `columns` when a cut would fall
    // inside a character).
    std::size_t columns() const { return columns_; }
    int rowHeight() const;

signals:
    void selectionChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct Row {
        std::size_t begin;
        std::size_t end; // the line's end (before its line feed) for its last row
    };
    // A row's text as laid out, with the byte position of each UTF-16 index (one past the end too).
    struct RowText {
        QString text;
        std::vector<std::size_t> positions;
        int indexOf(std::size_t position) const;
    };

    void layoutRows();
    Row row(std::size_t index) const;
    std::size_t rowOf(std::size_t position) const;
    RowText rowText(const Row& row) const;
    void prepare(QTextLayout& layout, const RowText& text) const;
    std::size_t positionAt(QPoint point) const;
    double caretX() const;
    std::size_t positionInRow(std::size_t rowIndex, double x) const;
    void moveCaret(std::size_t caret, bool extend);
    void ensureCaretVisible();
    std::size_t nextPosition(std::size_t position) const;
    std::size_t previousPosition(std::size_t position) const;
    int visibleRows() const;

    std::string_view text_;
    std::shared_ptr<const void> owner_; // keeps text_ alive
    // Where each line starts; a line ends before the next one's start (its line feed) or at the end.
    std::vector<std::size_t> lineStarts_;
    // The first row of each line, and the number of rows after the last line.
    std::vector<std::size_t> lineFirstRows_;
    std::size_t columns_ = 80;
    std::size_t anchor_ = 0;
    std::size_t caret_ = 0;
    // The x the caret keeps while it moves up and down.
    double goalX_ = -1;
};

} // namespace Quorvel
