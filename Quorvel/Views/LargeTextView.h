#pragma once

#include <QAbstractScrollArea>

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QTextLayout;

namespace Quorvel {

// A view of a UTF-8 text too large for the code view, which lays every line out whole before it
// shows any of it (a line of megabytes takes seconds) and copies and converts the whole text when
// it is set. Here the text stays where its owner keeps it, each line is cut into rows of as many
// bytes as columns fit the width, a cut never inside a character, and only the rows shown are laid
// out, so showing, scrolling and selecting cost the same at any size and any shape of lines. The
// view keeps no per-line table: the scroll bar runs over bytes, the rows around the first one shown
// are found from its line's ends, and line numbers come from counts of line feeds per block of the
// text, made when first asked. The text is shown without colouring. Positions are byte offsets
// into the text, always at the start of a character.
//
// Editable, it edits a copy of the bytes of its own, made at the first edit: only the bytes the
// user replaces change, so bytes elsewhere stay exactly as they came.
class LargeTextView : public QAbstractScrollArea {
    Q_OBJECT

public:
    // Texts with a longer line, or longer as a whole (in bytes), are left to this view: the code
    // view takes about 0.7 ms per kilobyte of a line to lay it out, and 10 to 20 ms per megabyte to
    // take a text in.
    static constexpr std::size_t longestLineForCodeView = 64 * 1024;
    static constexpr std::size_t largestTextForCodeView = 4 * 1024 * 1024;

    static std::size_t longestLineLength(std::string_view text);
    static bool isTooLargeForCodeView(std::string_view text);

    // A match of a search, as byte positions.
    struct Match {
        std::size_t begin;
        std::size_t end;
        bool operator==(const Match&) const = default;
    };
    // Searches the UTF-8 text for the needle, comparing as QString does. Forward: the first match
    // that begins in [from, to); backward: the last that begins at or after `from` and ends at or
    // before `to`. Safe on any thread; gives up (nothing) once `cancelled` is set.
    static std::optional<Match> find(std::string_view text, const QString& needle, Qt::CaseSensitivity cs,
                                     std::size_t from, std::size_t to, bool forward,
                                     const std::atomic<bool>* cancelled = nullptr);
    // The most bytes a match of the needle can take: case folding may change a character's length
    // in bytes (the Kelvin sign folds to "k").
    static std::size_t longestMatch(const QString& needle) { return static_cast<std::size_t>(needle.size()) * 4 + 4; }

    explicit LargeTextView(QWidget* parent = nullptr);
    ~LargeTextView() override;

    // Shows the text, which `owner` keeps alive, from its start and with nothing selected.
    void setText(std::string_view text, std::shared_ptr<const void> owner);
    // The same for a text that begins with the one shown, not edited: the place shown and the
    // selection stay, and only what follows is taken in.
    void setGrownText(std::string_view text, std::shared_ptr<const void> owner);
    // Shows nothing and lets the owner go.
    void clear();
    std::string_view text() const { return text_; }
    // What keeps the text shown alive; an edit never changes bytes someone else holds this way.
    std::shared_ptr<const void> textOwner() const;

    // Whether the user may change the text; off by default.
    void setEditable(bool editable);
    bool isEditable() const { return editable_; }
    // Replaces the selection with the bytes, as typing does, and leaves the caret after them.
    void insert(std::string_view bytes);
    void undo();
    void redo();

    // The selection as byte positions, start before end; equal when nothing is selected.
    std::pair<std::size_t, std::size_t> selectionPositions() const;
    std::size_t anchorPosition() const { return anchor_; }
    std::size_t caretPosition() const { return caret_; }
    void setSelection(std::size_t anchor, std::size_t caret);
    void selectAll();
    std::string selectedText() const;
    void copy() const;
    void cut();
    void paste();

    // Zero-based line and column (in characters) of a position.
    std::pair<std::size_t, std::size_t> lineAndColumn(std::size_t position) const;
    std::size_t lineOf(std::size_t position) const;
    // Characters between two positions.
    std::size_t characterCount(std::size_t from, std::size_t to) const;
    // The UTF-16 units before a position, and the position after so many units.
    std::size_t utf16Offset(std::size_t position) const;
    std::size_t positionAtUtf16Offset(std::size_t offset) const;

    // Where the first row shown starts.
    std::size_t firstVisiblePosition() const { return top_; }
    // Shows the row that holds the position first, or the last page when fewer rows follow.
    void scrollToPosition(std::size_t position);
    // The bytes a row holds (at most one more character than `columns` when a cut would fall
    // inside a character).
    std::size_t columns() const { return columns_; }
    int rowHeight() const;
    // The bytes this view keeps besides the text, for its index.
    std::size_t indexBytes() const;

signals:
    void selectionChanged();
    // The user changed the text (not emitted for setText).
    void textEdited();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // One row: its bytes and the line it belongs to (the line's end is before its line feed).
    struct Row {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t lineStart = 0;
        std::size_t lineEnd = 0;
    };
    // A row's text as laid out, with the byte position of each UTF-16 index (one past the end too).
    struct RowText {
        QString text;
        std::vector<std::size_t> positions;
        int indexOf(std::size_t position) const;
    };
    struct Edit {
        std::size_t position;
        std::string removed;
        std::string inserted;
    };

    std::pair<std::size_t, std::size_t> lineBounds(std::size_t position) const;
    Row rowInLine(std::size_t lineStart, std::size_t lineEnd, std::size_t index) const;
    Row rowAt(std::size_t position) const;
    std::optional<Row> nextRow(const Row& row) const;
    std::optional<Row> previousRow(const Row& row) const;
    // The row `count` rows away (negative: before), or the first or last row when there are fewer.
    Row rowsAway(Row row, long long count) const;
    RowText rowText(const Row& row) const;
    void prepare(QTextLayout& layout, const RowText& text) const;
    std::size_t positionAt(QPoint point) const;
    double caretX() const;
    std::size_t positionInRow(const Row& row, double x) const;
    void moveCaret(std::size_t caret, bool extend);
    void ensureCaretVisible();
    void scrollToRow(std::size_t rowBegin);
    void updateScrollBar();
    std::size_t nextPosition(std::size_t position) const;
    std::size_t previousPosition(std::size_t position) const;
    // The end (forward) or start of the word after or before a position.
    std::size_t wordEdge(std::size_t position, bool forward) const;
    int visibleRows() const;
    void replace(std::size_t from, std::size_t to, std::string_view bytes, bool recordUndo);
    void textChanged(std::size_t from);
    void offerPrimarySelection();
    bool handleEditingKey(QKeyEvent* event);

    std::string_view text_;
    std::shared_ptr<const void> owner_; // keeps text_ alive while it is not `edited_`
    // The text once edited; copied again before an edit while anyone else holds it.
    std::shared_ptr<std::string> edited_;
    bool editable_ = false;
    std::vector<Edit> undoStack_;
    std::vector<Edit> redoStack_;
    // Line feeds before each block of `blockSize` bytes, counted as far as they were asked for.
    mutable std::vector<std::uint64_t> feedsBeforeBlock_;
    // The line last found, as its start and end.
    mutable std::pair<std::size_t, std::size_t> lastLine_{1, 0};
    std::size_t columns_ = 80;
    // The first row shown starts here; the scroll bar holds it divided by `scale_`, which keeps a
    // text of more bytes than an int counts in its range.
    std::size_t top_ = 0;
    std::size_t scale_ = 1;
    bool movingBar_ = false;
    std::size_t anchor_ = 0;
    std::size_t caret_ = 0;
    // The x the caret keeps while it moves up and down.
    double goalX_ = -1;
    double wheelRemainder_ = 0;
    bool dragging_ = false;
};

} // namespace Quorvel
