/*
 * Turns a read-only text editor into a label whose text can be selected and whose height follows
 * its width. It has no scroll bars, so the host must give it the full height that heightForWidth
 * reports. A new text or a new size makes the layout ask for that height again.
 */
#include "Quorvel/Controllers/Main/Single/Inspector/SelectableText.h"

#include <QAbstractTextDocumentLayout>
#include <QTextDocument>

#include <cmath>

namespace Quorvel {

SelectableText::SelectableText(QTextOption::WrapMode wrapMode, QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(wrapMode);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setAcceptRichText(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void SelectableText::setValue(const QString& text) {
    // Setting the same text again would drop the user's selection and cause a needless layout.
    if (text == toPlainText()) return;
    setPlainText(text);
    updateGeometry();
}

int SelectableText::heightForWidth(int width) const {
    // Measured on a copy, so that asking never re-lays the shown text.
    QTextDocument measure;
    measure.setDefaultFont(font());
    measure.setDocumentMargin(0);
    QTextOption option = document()->defaultTextOption();
    option.setWrapMode(wordWrapMode());
    measure.setDefaultTextOption(option);
    // An empty text is measured as one space, so the field keeps the height of a line.
    measure.setPlainText(toPlainText().isEmpty() ? QStringLiteral(" ") : toPlainText());
    measure.setTextWidth(std::max(1, width));
    // Rounded up, since a height of 27.2 cut to 27 would clip the last line.
    return static_cast<int>(std::ceil(measure.size().height()));
}

QSize SelectableText::sizeHint() const {
    // At least 40, so that a field not yet laid out does not report the height of a very narrow
    // column.
    const int width = std::max(this->width(), 40);
    return {width, heightForWidth(width)};
}

QSize SelectableText::minimumSizeHint() const { return {1, fontMetrics().height()}; }

void SelectableText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    updateGeometry();
}

} // namespace Quorvel
