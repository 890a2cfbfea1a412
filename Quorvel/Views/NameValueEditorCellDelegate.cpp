#include "Quorvel/Views/NameValueEditorCellDelegate.h"

#include "Quorvel/Util/Colors.h"
#include "Quorvel/Views/NameValueEditor.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionFrame>
#include <QTableView>

namespace Quorvel {

namespace {

constexpr int buttonSize = 14;
constexpr int buttonMargin = 6;
// Half the table's horizontal spacing on each side of a cell's text.
constexpr int textInset = NameValueEditor::horizontalSpacing / 2;
constexpr int lineEditMargin = 2;

const NameValueEditorModel* modelOf(const QModelIndex& index) {
    return qobject_cast<const NameValueEditorModel*>(index.model());
}

} // namespace

NameValueEditorCellDelegate::NameValueEditorCellDelegate(NameValueEditor* editor)
    : QStyledItemDelegate(editor), editor_(editor) {}

QRect NameValueEditorCellDelegate::removeButtonRect(const QRect& cell) {
    return QRect(cell.right() + 1 - buttonMargin - buttonSize, cell.center().y() - buttonSize / 2 + 1, buttonSize,
                 buttonSize);
}

bool NameValueEditorCellDelegate::showsRemoveButton(const QModelIndex& index) const {
    const NameValueEditorModel* model = modelOf(index);
    return model && model->isEditable() && index.column() == NameValueEditorModel::valueColumn &&
           !model->isNewItemRow(index.row());
}

QRect NameValueEditorCellDelegate::inputFrameRect(const QRect& text) {
    return text.adjusted(-lineEditMargin - 1, 0, lineEditMargin + 1, 0);
}

QRect NameValueEditorCellDelegate::textRect(const QModelIndex& index, const QRect& cell) const {
    QRect text = cell.adjusted(textInset, NameValueEditor::verticalSpacing / 2, -textInset,
                               -NameValueEditor::verticalSpacing / 2);
    if (showsRemoveButton(index)) text.setRight(removeButtonRect(cell).left() - buttonMargin);
    return text;
}

void NameValueEditorCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
    const NameValueEditorModel* model = modelOf(index);
    if (!model) return;
    painter->save();
    const QPalette& palette = option.palette;
    const bool selected = !model->isEditable() && (option.state & QStyle::State_Selected);
    if (selected) {
        const bool active = option.state & QStyle::State_Active;
        painter->fillRect(option.rect, palette.color(active ? QPalette::Active : QPalette::Inactive, QPalette::Highlight));
    }
    painter->setFont(option.font);
    const QRect text = textRect(index, option.rect);
    if (model->isNewItemRow(index.row())) {
        // A text field, like the window's others, with its grey hint: a row to type a new pair
        // into, not an empty line of the table.
        QStyleOptionFrame frame;
        frame.initFrom(editor_->tableView());
        frame.rect = inputFrameRect(text);
        frame.lineWidth = 1;
        frame.state |= QStyle::State_Sunken;
        frame.state &= ~QStyle::State_HasFocus;
        const QWidget* view = editor_->tableView();
        view->style()->drawPrimitive(QStyle::PE_PanelLineEdit, &frame, painter, view);
        const QString hint = index.data(NameValueEditorModel::placeholderRole).toString();
        painter->setPen(palette.color(QPalette::PlaceholderText));
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(hint, Qt::ElideRight, text.width()));
    } else {
        painter->setPen(palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        const QString value = index.data(Qt::DisplayRole).toString();
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(value, Qt::ElideRight, text.width()));
    }
    if (showsRemoveButton(index)) {
        // A minus in a round outline, in the text colour.
        const QRectF button = QRectF(removeButtonRect(option.rect)).adjusted(0.5, 0.5, -0.5, -0.5);
        const QColor ink = secondaryLabelColor(palette);
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(QPen(ink, 1.2));
        painter->setBrush(Qt::NoBrush);
        painter->drawEllipse(button);
        painter->setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
        const qreal y = button.center().y();
        painter->drawLine(QPointF(button.left() + 3.5, y), QPointF(button.right() - 3.5, y));
    }
    painter->restore();
}

QSize NameValueEditorCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QString text = index.data(Qt::DisplayRole).toString();
    return {option.fontMetrics.horizontalAdvance(text) + 2 * textInset,
            NameValueEditor::rowHeight + NameValueEditor::verticalSpacing};
}

QWidget* NameValueEditorCellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                                   const QModelIndex& index) const {
    const NameValueEditorModel* model = modelOf(index);
    if (!model) return nullptr;
    auto* field = new QLineEdit(parent);
    field->setFrame(false);
    field->setFont(option.font);
    field->setTextMargins(0, 0, 0, 0);
    field->setReadOnly(!model->isEditable());
    if (model->isNewItemRow(index.row())) field->setPlaceholderText(index.data(NameValueEditorModel::placeholderRole).toString());
    // Every keystroke reaches the pair at once; the index follows its row as rows come and go.
    const QPersistentModelIndex cell(index);
    NameValueEditor* editor = editor_;
    connect(field, &QLineEdit::textEdited, editor, [editor, cell](const QString& text) {
        if (cell.isValid()) editor->cellTextDidChange(cell.row(), cell.column(), text);
    });
    field->installEventFilter(const_cast<NameValueEditorCellDelegate*>(this));
    return field;
}

void NameValueEditorCellDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* field = qobject_cast<QLineEdit*>(editor);
    if (!field) return;
    // The view hands every change of the cell back to its open editor; setting equal text would
    // only move the caret to the end.
    const QString text = index.data(Qt::EditRole).toString();
    if (field->text() != text) field->setText(text);
}

void NameValueEditorCellDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {
    // Nothing is left to write when an editor closes: each keystroke was written as it came.
}

void NameValueEditorCellDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                       const QModelIndex& index) const {
    // A line editor keeps its own margin of lineEditMargin pixels before the text; the editor
    // stands that much to the left so that the text does not move when editing starts. In the
    // new-item row it stays inside the drawn field's frame.
    const QRect text = textRect(index, option.rect);
    const int inset = modelOf(index) && modelOf(index)->isNewItemRow(index.row()) ? 1 : 0;
    editor->setGeometry(text.adjusted(-lineEditMargin, inset, lineEditMargin, -inset));
}

bool NameValueEditorCellDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                              const QStyleOptionViewItem& option, const QModelIndex& index) {
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto* mouse = static_cast<QMouseEvent*>(event);
    const bool onButton = showsRemoveButton(index) && mouse->button() == Qt::LeftButton &&
                          removeButtonRect(option.rect).contains(mouse->position().toPoint());
    if (type == QEvent::MouseButtonRelease) {
        const bool wasPressed = pressedButton_.isValid() && pressedButton_ == QPersistentModelIndex(index);
        pressedButton_ = QPersistentModelIndex();
        if (wasPressed && onButton) {
            editor_->removeButtonClicked(index.row());
            return true;
        }
        return wasPressed;
    }
    if (onButton) {
        pressedButton_ = index;
        return true;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool NameValueEditorCellDelegate::eventFilter(QObject* object, QEvent* event) {
    auto* field = qobject_cast<QLineEdit*>(object);
    if (field && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool tab = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
        const bool backtab = key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier));
        if (tab || backtab) {
            // The cell under the editor: the view keeps it current while the editor is open.
            const QModelIndex index = editor_->tableView()->indexAt(field->geometry().center());
            if (index.isValid()) editor_->moveEditing(index.row(), index.column(), tab);
            return true;
        }
    }
    return QStyledItemDelegate::eventFilter(object, event);
}

} // namespace Quorvel
