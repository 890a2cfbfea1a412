#include "Quorvel/Views/HexView.h"

#include "Quorvel/Util/Fonts.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace Quorvel {

namespace {

constexpr int gutterPadding = 6;
constexpr int columnGap = 16;

int hexDigitValue(const QString& text) {
    if (text.size() != 1) return -1;
    const QChar c = text.at(0);
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) return c.unicode() - '0';
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f')) return c.unicode() - 'a' + 10;
    if (c >= QLatin1Char('A') && c <= QLatin1Char('F')) return c.unicode() - 'A' + 10;
    return -1;
}

int offsetDigits(std::size_t length) {
    int digits = 8;
    while (digits < 16 && (length >> (4 * digits)) != 0) ++digits;
    return digits;
}

} // namespace

HexLineGutter::HexLineGutter(HexView* hexView) : QWidget(hexView), hexView_(hexView) {}

void HexLineGutter::setBackgroundColor(const QColor& color) {
    background_ = color;
    update();
}

void HexLineGutter::setBorderColor(const QColor& color) {
    border_ = color;
    update();
}

void HexLineGutter::setDrawsInteriorShadow(bool draws) {
    drawsInteriorShadow_ = draws;
    update();
}

void HexLineGutter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), background_.isValid() ? background_ : palette().color(QPalette::Window));
    painter.setFont(codeFont());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    const int rowHeight = hexView_->rowHeight();
    const std::size_t first = hexView_->firstVisibleRow();
    const std::size_t rows = hexView_->rowCount();
    const int digits = offsetDigits(hexView_->bytes().size());
    const int ascent = QFontMetrics(codeFont()).ascent();
    for (int y = 0, row = 0; y < height() && first + static_cast<std::size_t>(row) < std::max<std::size_t>(rows, 1);
         y += rowHeight, ++row) {
        const std::size_t offset = (first + static_cast<std::size_t>(row)) * HexView::bytesPerRow;
        painter.drawText(gutterPadding, y + ascent + 1,
                         QStringLiteral("%1").arg(static_cast<qulonglong>(offset), digits, 16, QLatin1Char('0')));
    }
    if (border_.isValid()) {
        painter.setPen(border_);
        painter.drawLine(width() - 1, 0, width() - 1, height());
    }
    if (drawsInteriorShadow_) {
        painter.setPen(QColor(0, 0, 0, 24));
        painter.drawLine(width() - 2, 0, width() - 2, height());
    }
}

HexView::HexView(QWidget* parent) : QAbstractScrollArea(parent), gutter_(new HexLineGutter(this)) {
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setFont(codeFont());
    setViewportMargins(gutterWidth(), 0, 0, 0);
    updateScrollRange();
}

HexView::~HexView() = default;

void HexView::setBytes(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner, bool keepCaret) {
    owner_ = std::move(owner);
    ownBytes_.reset();
    bytes_ = bytes;
    caret_ = keepCaret ? std::min(caret_, bytes_.size()) : 0;
    if (!keepCaret) pendingNibble_ = false;
    if (!keepCaret) verticalScrollBar()->setValue(0);
    setViewportMargins(gutterWidth(), 0, 0, 0);
    updateScrollRange();
    viewport()->update();
    gutter_->update();
}

void HexView::setBytes(std::vector<std::uint8_t> bytes) {
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    setBytes(std::span<const std::uint8_t>(*owned), owned);
}

void HexView::setEditable(bool editable) {
    if (editable == editable_) return;
    editable_ = editable;
    pendingNibble_ = false;
    viewport()->update();
}

void HexView::setAntialiasing(bool antialiasing) {
    antialiasing_ = antialiasing;
    viewport()->update();
}

void HexView::setBackgroundColor(const QColor& color) {
    background_ = color;
    viewport()->update();
}

std::size_t HexView::rowCount() const {
    // The row after the last full one holds the caret at the end.
    return bytes_.size() / bytesPerRow + 1;
}

std::size_t HexView::firstVisibleRow() const {
    return static_cast<std::size_t>(std::max(0, verticalScrollBar()->value()));
}

int HexView::rowHeight() const {
    return QFontMetrics(codeFont()).height() + 2;
}

int HexView::charWidth() const {
    return QFontMetrics(codeFont()).horizontalAdvance(QLatin1Char('0'));
}

int HexView::gutterWidth() const {
    return std::max(48, offsetDigits(bytes_.size()) * charWidth() + 2 * gutterPadding);
}

int HexView::hexColumnX() const {
    return 8 - horizontalScrollBar()->value();
}

int HexView::textColumnX() const {
    // "xx " per byte, one blank more after the eighth.
    return hexColumnX() + (bytesPerRow * 3 + 1) * charWidth() + columnGap;
}

void HexView::updateScrollRange() {
    const int visibleRows = std::max(1, viewport()->height() / rowHeight());
    const std::size_t rows = rowCount();
    const std::size_t maximum = rows > static_cast<std::size_t>(visibleRows) ? rows - static_cast<std::size_t>(visibleRows) : 0;
    verticalScrollBar()->setRange(0, static_cast<int>(std::min<std::size_t>(maximum, INT32_MAX)));
    verticalScrollBar()->setPageStep(visibleRows);
    verticalScrollBar()->setSingleStep(1);
    const int contentWidth = 8 + (bytesPerRow * 3 + 1) * charWidth() + columnGap + bytesPerRow * charWidth() + 8;
    horizontalScrollBar()->setRange(0, std::max(0, contentWidth - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    gutter_->setGeometry(0, 0, gutterWidth(), viewport()->height() + (horizontalScrollBar()->isVisible() ? 0 : 0));
}

void HexView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRange();
    gutter_->setGeometry(0, 0, gutterWidth(), viewport()->height());
}

void HexView::scrollContentsBy(int, int) {
    viewport()->update();
    gutter_->update();
}

void HexView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::TextAntialiasing, antialiasing_);
    painter.fillRect(viewport()->rect(), background_.isValid() ? background_ : palette().color(QPalette::Base));
    painter.setFont(codeFont());
    const QColor text = palette().color(QPalette::Text);
    const QColor dimmed = palette().color(QPalette::PlaceholderText);
    const int height = rowHeight();
    const int width = charWidth();
    const int ascent = QFontMetrics(codeFont()).ascent();
    const std::size_t first = firstVisibleRow();
    const std::size_t rows = rowCount();
    static const char digits[] = "0123456789abcdef";
    for (int y = 0, row = 0; y < viewport()->height() && first + static_cast<std::size_t>(row) < rows;
         y += height, ++row) {
        const std::size_t start = (first + static_cast<std::size_t>(row)) * bytesPerRow;
        const std::size_t end = std::min(bytes_.size(), start + bytesPerRow);
        QString hex;
        QString printable;
        hex.reserve(bytesPerRow * 3 + 1);
        for (std::size_t i = start; i < end; ++i) {
            const std::uint8_t byte = bytes_[i];
            hex += QLatin1Char(digits[byte >> 4]);
            hex += QLatin1Char(digits[byte & 15]);
            hex += QLatin1Char(' ');
            if (i - start == 7) hex += QLatin1Char(' ');
            printable += byte >= 0x20 && byte < 0x7f ? QLatin1Char(static_cast<char>(byte)) : QLatin1Char('.');
        }
        painter.setPen(text);
        painter.drawText(hexColumnX(), y + ascent + 1, hex);
        painter.setPen(dimmed);
        painter.drawText(textColumnX(), y + ascent + 1, printable);
        if (editable_ && hasFocus() && caret_ >= start && caret_ < start + bytesPerRow) {
            const std::size_t column = caret_ - start;
            const int x = hexColumnX() + static_cast<int>(column * 3 + (column >= 8 ? 1 : 0)) * width;
            painter.fillRect(QRect(x - 1, y + 1, 2, height - 2), text);
        }
    }
}

void HexView::setCaret(std::size_t caret) {
    caret_ = std::min(caret, bytes_.size());
    pendingNibble_ = false;
    ensureCaretVisible();
    viewport()->update();
}

void HexView::ensureCaretVisible() {
    const int row = static_cast<int>(std::min<std::size_t>(caret_ / bytesPerRow, INT32_MAX));
    QScrollBar* bar = verticalScrollBar();
    if (row < bar->value()) bar->setValue(row);
    else if (row >= bar->value() + bar->pageStep()) bar->setValue(row - bar->pageStep() + 1);
}

std::vector<std::uint8_t>& HexView::editableBytes() {
    if (!ownBytes_) {
        ownBytes_ = std::make_unique<std::vector<std::uint8_t>>(bytes_.begin(), bytes_.end());
        owner_.reset();
    }
    return *ownBytes_;
}

void HexView::edited() {
    bytes_ = std::span<const std::uint8_t>(*ownBytes_);
    setViewportMargins(gutterWidth(), 0, 0, 0);
    updateScrollRange();
    ensureCaretVisible();
    viewport()->update();
    gutter_->update();
    emit dataChanged();
}

void HexView::keyPressEvent(QKeyEvent* event) {
    const std::size_t perPage = static_cast<std::size_t>(std::max(1, verticalScrollBar()->pageStep())) * bytesPerRow;
    switch (event->key()) {
    case Qt::Key_Left: setCaret(caret_ > 0 ? caret_ - 1 : 0); return;
    case Qt::Key_Right: setCaret(caret_ + 1); return;
    case Qt::Key_Up: setCaret(caret_ >= bytesPerRow ? caret_ - bytesPerRow : caret_); return;
    case Qt::Key_Down: setCaret(caret_ + bytesPerRow <= bytes_.size() ? caret_ + bytesPerRow : caret_); return;
    case Qt::Key_PageUp: setCaret(caret_ >= perPage ? caret_ - perPage : 0); return;
    case Qt::Key_PageDown: setCaret(caret_ + perPage); return;
    case Qt::Key_Home:
        setCaret(event->modifiers() & Qt::ControlModifier ? 0 : caret_ - caret_ % bytesPerRow);
        return;
    case Qt::Key_End:
        setCaret(event->modifiers() & Qt::ControlModifier ? bytes_.size()
                                                          : std::min(bytes_.size(), caret_ - caret_ % bytesPerRow + bytesPerRow - 1));
        return;
    default: break;
    }
    if (!editable_) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    if (event->key() == Qt::Key_Backspace) {
        if (caret_ == 0) return;
        auto& bytes = editableBytes();
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(caret_ - 1));
        --caret_;
        pendingNibble_ = false;
        edited();
        return;
    }
    if (event->key() == Qt::Key_Delete) {
        if (caret_ >= bytes_.size()) return;
        auto& bytes = editableBytes();
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(caret_));
        pendingNibble_ = false;
        edited();
        return;
    }
    const int digit = hexDigitValue(event->text());
    if (digit < 0) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    auto& bytes = editableBytes();
    if (pendingNibble_ && caret_ > 0) {
        auto& byte = bytes[caret_ - 1];
        byte = static_cast<std::uint8_t>((byte << 4) | digit);
        pendingNibble_ = false;
    } else {
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(caret_), static_cast<std::uint8_t>(digit));
        ++caret_;
        pendingNibble_ = true;
    }
    edited();
}

void HexView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    const int row = event->position().toPoint().y() / rowHeight();
    const int x = event->position().toPoint().x();
    std::size_t column = 0;
    if (x >= textColumnX()) {
        column = static_cast<std::size_t>(std::clamp((x - textColumnX()) / charWidth(), 0, bytesPerRow - 1));
    } else {
        const int cell = std::max(0, x - hexColumnX()) / charWidth();
        column = static_cast<std::size_t>(std::clamp((cell >= 25 ? cell - 1 : cell) / 3, 0, bytesPerRow - 1));
    }
    setCaret((firstVisibleRow() + static_cast<std::size_t>(row)) * bytesPerRow + column);
}

} // namespace Quorvel
