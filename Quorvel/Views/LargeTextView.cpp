#include "Quorvel/Views/LargeTextView.h"

#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/Fonts.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cstring>

namespace Quorvel {

namespace {

constexpr int padding = 4;

bool isContinuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

bool isWordByte(char byte) {
    const auto value = static_cast<unsigned char>(byte);
    return value >= 0x80 || value == '_' || (value >= '0' && value <= '9') || (value >= 'a' && value <= 'z') ||
           (value >= 'A' && value <= 'Z');
}

// The character at the start of `bytes`: its code point and length; a byte that does not begin
// a well-formed character stands for U+FFFD alone.
std::pair<char32_t, std::size_t> decodeCharacter(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, value = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, value = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {0xfffd, 1};
    }
    if (bytes.size() < length) return {0xfffd, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(bytes[i])) return {0xfffd, 1};
        value = (value << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3f);
    }
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return {0xfffd, 1};
    return {value, length};
}

} // namespace

std::size_t LargeTextView::longestLineLength(std::string_view text) {
    std::size_t longest = 0;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (at < end) {
        const auto* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char* lineEnd = feed ? feed : end;
        longest = std::max(longest, static_cast<std::size_t>(lineEnd - at));
        at = lineEnd + 1;
    }
    return longest;
}

LargeTextView::LargeTextView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setFont(codeFont());
    clear();
}

LargeTextView::~LargeTextView() = default;

void LargeTextView::setText(std::string_view text, std::shared_ptr<const void> owner) {
    owner_ = std::move(owner);
    text_ = text;
    lineStarts_.assign(1, 0);
    const char* const begin = text.data();
    for (const char* at = begin; at < begin + text.size();) {
        const auto* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(begin + text.size() - at)));
        if (!feed) break;
        lineStarts_.push_back(static_cast<std::size_t>(feed + 1 - begin));
        at = feed + 1;
    }
    anchor_ = caret_ = 0;
    goalX_ = -1;
    layoutRows();
    verticalScrollBar()->setValue(0);
    viewport()->update();
    emit selectionChanged();
}

void LargeTextView::clear() {
    setText({}, nullptr);
}

void LargeTextView::layoutRows() {
    const double charWidth = QFontMetricsF(codeFont()).horizontalAdvance(QLatin1Char('0'));
    const int usable = viewport()->width() - 2 * padding;
    columns_ = std::max<std::size_t>(16, charWidth > 0 ? static_cast<std::size_t>(usable / charWidth) : 80);
    lineFirstRows_.resize(lineStarts_.size() + 1);
    std::size_t rows = 0;
    for (std::size_t line = 0; line < lineStarts_.size(); ++line) {
        lineFirstRows_[line] = rows;
        const std::size_t end = line + 1 < lineStarts_.size() ? lineStarts_[line + 1] - 1 : text_.size();
        const std::size_t length = end - lineStarts_[line];
        rows += std::max<std::size_t>(1, (length + columns_ - 1) / columns_);
    }
    lineFirstRows_.back() = rows;
    const int shown = visibleRows();
    const std::size_t maximum = rows > static_cast<std::size_t>(shown) ? rows - static_cast<std::size_t>(shown) : 0;
    verticalScrollBar()->setRange(0, static_cast<int>(std::min<std::size_t>(maximum, INT_MAX)));
    verticalScrollBar()->setPageStep(shown);
    verticalScrollBar()->setSingleStep(1);
}

std::size_t LargeTextView::rowCount() const {
    return lineFirstRows_.back();
}

std::size_t LargeTextView::firstVisibleRow() const {
    return static_cast<std::size_t>(std::max(0, verticalScrollBar()->value()));
}

int LargeTextView::rowHeight() const {
    return static_cast<int>(QFontMetricsF(codeFont()).height()) + 1;
}

int LargeTextView::visibleRows() const {
    return std::max(1, viewport()->height() / rowHeight());
}

LargeTextView::Row LargeTextView::row(std::size_t index) const {
    index = std::min(index, rowCount() - 1);
    const auto following = std::upper_bound(lineFirstRows_.begin(), lineFirstRows_.end() - 1, index);
    const auto line = static_cast<std::size_t>(following - lineFirstRows_.begin()) - 1;
    const std::size_t lineStart = lineStarts_[line];
    const std::size_t lineEnd = line + 1 < lineStarts_.size() ? lineStarts_[line + 1] - 1 : text_.size();
    const std::size_t rowInLine = index - lineFirstRows_[line];
    const std::size_t rowsInLine = lineFirstRows_[line + 1] - lineFirstRows_[line];
    // A cut falling inside a character moves back to its start; never more than three bytes, so
    // that bytes which are not UTF-8 still give rows that hold something.
    const auto cut = [&](std::size_t position) {
        for (int back = 0; back < 3 && position > lineStart && isContinuation(text_[position]); ++back) --position;
        return position;
    };
    const std::size_t begin = cut(lineStart + rowInLine * columns_);
    const std::size_t end = rowInLine + 1 < rowsInLine ? cut(lineStart + (rowInLine + 1) * columns_) : lineEnd;
    return {begin, end};
}

std::size_t LargeTextView::lineOf(std::size_t position) const {
    return static_cast<std::size_t>(std::upper_bound(lineStarts_.begin(), lineStarts_.end(), position) - lineStarts_.begin()) - 1;
}

std::size_t LargeTextView::rowOf(std::size_t position) const {
    const std::size_t line = lineOf(position);
    const std::size_t first = lineFirstRows_[line];
    const std::size_t rowsInLine = lineFirstRows_[line + 1] - first;
    std::size_t index = first + std::min((position - lineStarts_[line]) / columns_, rowsInLine - 1);
    // A position at a cut belongs to the row that begins there.
    if (index + 1 < first + rowsInLine && row(index + 1).begin <= position) ++index;
    return index;
}

LargeTextView::RowText LargeTextView::rowText(const Row& shown) const {
    RowText made;
    made.text.reserve(static_cast<qsizetype>(shown.end - shown.begin));
    made.positions.reserve(shown.end - shown.begin + 1);
    for (std::size_t at = shown.begin; at < shown.end;) {
        auto [character, length] = decodeCharacter(text_.substr(at, std::min<std::size_t>(4, shown.end - at)));
        // Control characters show as their pictures, a carriage return as a blank: one unit each,
        // so positions stay where the characters are.
        if (character == '\r') character = ' ';
        else if ((character < 0x20 && character != '\t') || character == 0x7f)
            character = character == 0x7f ? 0x2421 : 0x2400 + character;
        const QChar units[2] = {QChar::highSurrogate(character), QChar::lowSurrogate(character)};
        if (QChar::requiresSurrogates(character)) {
            made.text.append(units, 2);
            made.positions.push_back(at);
            made.positions.push_back(at);
        } else {
            made.text.append(QChar(static_cast<char16_t>(character)));
            made.positions.push_back(at);
        }
        at += length;
    }
    made.positions.push_back(shown.end);
    return made;
}

int LargeTextView::RowText::indexOf(std::size_t position) const {
    const auto found = std::lower_bound(positions.begin(), positions.end(), position);
    return static_cast<int>(std::min(found, positions.end() - 1) - positions.begin());
}

void LargeTextView::prepare(QTextLayout& layout, const RowText& text) const {
    layout.setText(text.text);
    layout.setFont(codeFont());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    // A tab takes one column: the rows are cut by bytes, so a wider tab would push the row past
    // the edge.
    option.setTabStopDistance(QFontMetricsF(codeFont()).horizontalAdvance(QLatin1Char('0')));
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) line.setLineWidth(1e6);
    layout.endLayout();
}

void LargeTextView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), color(Colors::codeBackground));
    painter.setPen(color(Colors::codePlain));
    const auto [selectionStart, selectionEnd] = selectionPositions();
    QTextCharFormat selected;
    selected.setBackground(color(Colors::codeSelection));
    const std::size_t first = firstVisibleRow();
    const std::size_t caretRow = rowOf(caret_);
    const int height = rowHeight();
    for (int y = 0; y < viewport()->height() && first + static_cast<std::size_t>(y / height) < rowCount(); y += height) {
        const std::size_t index = first + static_cast<std::size_t>(y / height);
        const Row shown = row(index);
        const RowText text = rowText(shown);
        QTextLayout layout;
        prepare(layout, text);
        QList<QTextLayout::FormatRange> selections;
        if (selectionStart < shown.end && selectionEnd > shown.begin) {
            const int from = text.indexOf(std::max(selectionStart, shown.begin));
            const int to = text.indexOf(std::min(selectionEnd, shown.end));
            selections.append({from, to - from, selected});
        }
        layout.draw(&painter, QPointF(padding, y), selections);
        if (index == caretRow && hasFocus()) {
            const double x = padding + layout.lineAt(0).cursorToX(text.indexOf(caret_));
            painter.fillRect(QRectF(x, y, 1, height), color(Colors::codePlain));
        }
    }
}

void LargeTextView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The first row shown keeps its text in view across the new cuts.
    const std::size_t shownFrom = row(firstVisibleRow()).begin;
    layoutRows();
    verticalScrollBar()->setValue(static_cast<int>(std::min<std::size_t>(rowOf(shownFrom), INT_MAX)));
}

void LargeTextView::scrollContentsBy(int, int) {
    viewport()->update();
}

std::pair<std::size_t, std::size_t> LargeTextView::selectionPositions() const {
    return {std::min(anchor_, caret_), std::max(anchor_, caret_)};
}

void LargeTextView::setSelection(std::size_t anchor, std::size_t caret) {
    anchor_ = std::min(anchor, text_.size());
    caret_ = std::min(caret, text_.size());
    goalX_ = -1;
    ensureCaretVisible();
    viewport()->update();
    emit selectionChanged();
}

void LargeTextView::selectAll() {
    anchor_ = text_.size();
    caret_ = 0;
    goalX_ = -1;
    viewport()->update();
    emit selectionChanged();
}

std::string LargeTextView::selectedText() const {
    const auto [start, end] = selectionPositions();
    return std::string(text_.substr(start, end - start));
}

void LargeTextView::copy() const {
    const auto [start, end] = selectionPositions();
    if (start == end) return;
    const std::string_view selected = text_.substr(start, end - start);
    QGuiApplication::clipboard()->setText(QString::fromUtf8(selected.data(), static_cast<qsizetype>(selected.size())));
}

std::size_t LargeTextView::characterCount(std::size_t from, std::size_t to) const {
    to = std::min(to, text_.size());
    if (to <= from) return 0;
    return static_cast<std::size_t>(
        std::count_if(text_.begin() + static_cast<std::ptrdiff_t>(from), text_.begin() + static_cast<std::ptrdiff_t>(to),
                      [](char byte) { return !isContinuation(byte); }));
}

// Both count as QString::fromUtf8 does for well-formed text: one unit per character, two for a
// character outside the basic plane (a four-byte one).
std::size_t LargeTextView::utf16Offset(std::size_t position) const {
    position = std::min(position, text_.size());
    std::size_t units = 0;
    for (std::size_t at = 0; at < position; ++at) {
        const auto byte = static_cast<unsigned char>(text_[at]);
        units += (byte & 0xc0) != 0x80 ? 1 : 0;
        units += byte >= 0xf0 ? 1 : 0;
    }
    return units;
}

std::size_t LargeTextView::positionAtUtf16Offset(std::size_t offset) const {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text_.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text_[at]);
        if ((byte & 0xc0) == 0x80) continue;
        if (units >= offset) return at;
        units += byte >= 0xf0 ? 2 : 1;
    }
    return text_.size();
}

std::pair<std::size_t, std::size_t> LargeTextView::lineAndColumn(std::size_t position) const {
    position = std::min(position, text_.size());
    const std::size_t line = lineOf(position);
    return {line, characterCount(lineStarts_[line], position)};
}

std::size_t LargeTextView::nextPosition(std::size_t position) const {
    if (position >= text_.size()) return text_.size();
    return position + decodeCharacter(text_.substr(position, 4)).second;
}

std::size_t LargeTextView::previousPosition(std::size_t position) const {
    if (position == 0) return 0;
    std::size_t before = position - 1;
    for (int back = 0; back < 3 && before > 0 && isContinuation(text_[before]); ++back) --before;
    // Bytes that do not form the character they begin count one by one, as decodeCharacter reads them.
    return before + decodeCharacter(text_.substr(before, 4)).second == position ? before : position - 1;
}

std::size_t LargeTextView::positionInRow(std::size_t rowIndex, double x) const {
    const Row shown = row(rowIndex);
    const RowText text = rowText(shown);
    QTextLayout layout;
    prepare(layout, text);
    const int index = layout.lineAt(0).xToCursor(x - padding, QTextLine::CursorBetweenCharacters);
    return text.positions[static_cast<std::size_t>(std::clamp(index, 0, static_cast<int>(text.positions.size()) - 1))];
}

double LargeTextView::caretX() const {
    const RowText text = rowText(row(rowOf(caret_)));
    QTextLayout layout;
    prepare(layout, text);
    return padding + layout.lineAt(0).cursorToX(text.indexOf(caret_));
}

std::size_t LargeTextView::positionAt(QPoint point) const {
    const long long index = static_cast<long long>(firstVisibleRow()) + (point.y() < 0 ? -1 : point.y() / rowHeight());
    if (index < 0) return 0;
    if (static_cast<std::size_t>(index) >= rowCount()) return text_.size();
    return positionInRow(static_cast<std::size_t>(index), point.x());
}

void LargeTextView::ensureCaretVisible() {
    QScrollBar* bar = verticalScrollBar();
    const auto caretRow = static_cast<long long>(rowOf(caret_));
    if (caretRow < bar->value()) bar->setValue(static_cast<int>(caretRow));
    else if (caretRow >= static_cast<long long>(bar->value()) + visibleRows())
        bar->setValue(static_cast<int>(std::min<long long>(caretRow - visibleRows() + 1, INT_MAX)));
}

void LargeTextView::moveCaret(std::size_t caret, bool extend) {
    caret_ = std::min(caret, text_.size());
    if (!extend) anchor_ = caret_;
    ensureCaretVisible();
    viewport()->update();
    emit selectionChanged();
}

void LargeTextView::keyPressEvent(QKeyEvent* event) {
    if (event == QKeySequence::SelectAll) return selectAll();
    if (event == QKeySequence::Copy) return copy();
    struct Move {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
    };
    static const Move moves[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument},
    };
    for (const Move& candidate : moves) {
        const bool extend = event == candidate.select;
        if (!extend && event != candidate.move) continue;
        const std::size_t caretRow = rowOf(caret_);
        const long long page = visibleRows();
        const auto vertical = [&](long long rows) {
            if (goalX_ < 0) goalX_ = caretX();
            const long long target = static_cast<long long>(caretRow) + rows;
            if (target < 0) return std::size_t{0};
            if (static_cast<std::size_t>(target) >= rowCount()) return text_.size();
            return positionInRow(static_cast<std::size_t>(target), goalX_);
        };
        std::size_t target = caret_;
        bool keepsGoal = false;
        switch (candidate.move) {
        case QKeySequence::MoveToNextChar: target = nextPosition(caret_); break;
        case QKeySequence::MoveToPreviousChar: target = previousPosition(caret_); break;
        case QKeySequence::MoveToNextLine: target = vertical(1), keepsGoal = true; break;
        case QKeySequence::MoveToPreviousLine: target = vertical(-1), keepsGoal = true; break;
        case QKeySequence::MoveToNextPage: target = vertical(page), keepsGoal = true; break;
        case QKeySequence::MoveToPreviousPage: target = vertical(-page), keepsGoal = true; break;
        case QKeySequence::MoveToStartOfLine: target = row(caretRow).begin; break;
        case QKeySequence::MoveToEndOfLine: target = row(caretRow).end; break;
        case QKeySequence::MoveToStartOfDocument: target = 0; break;
        case QKeySequence::MoveToEndOfDocument: target = text_.size(); break;
        default: break;
        }
        if (!keepsGoal) goalX_ = -1;
        moveCaret(target, extend);
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void LargeTextView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (event->button() != Qt::LeftButton) return;
    goalX_ = -1;
    moveCaret(positionAt(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
}

void LargeTextView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    const QPoint point = event->position().toPoint();
    // Dragging past an edge scrolls a row at a time.
    if (point.y() < 0) verticalScrollBar()->setValue(verticalScrollBar()->value() - 1);
    else if (point.y() >= viewport()->height()) verticalScrollBar()->setValue(verticalScrollBar()->value() + 1);
    moveCaret(positionAt(QPoint(point.x(), std::clamp(point.y(), 0, viewport()->height() - 1))), true);
}

void LargeTextView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const std::size_t at = positionAt(event->position().toPoint());
    std::size_t start = at;
    std::size_t end = at;
    while (start > 0 && isWordByte(text_[start - 1])) --start;
    while (end < text_.size() && isWordByte(text_[end])) ++end;
    anchor_ = start;
    moveCaret(end, true);
}

void LargeTextView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    const auto [start, end] = selectionPositions();
    QAction* copyAction = menu.addAction(QStringLiteral("Copy"), this, [this] { copy(); });
    copyAction->setEnabled(start != end);
    menu.addAction(QStringLiteral("Select All"), this, [this] { selectAll(); });
    menu.exec(event->globalPos());
}

void LargeTextView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void LargeTextView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

} // namespace Quorvel
