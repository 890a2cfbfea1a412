#include "Quorvel/Views/NameValueEditor.h"

#include "Quorvel/App/Commands.h"
#include "Quorvel/Views/NameValueEditorCellDelegate.h"
#include "Quorvel/Views/OpaqueHeaderCell.h"
#include "Quorvel/Views/RoutedCopyTableView.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTableView>
#include <QVBoxLayout>

#include <set>

namespace Quorvel {

NameValueEditorDelegate::~NameValueEditorDelegate() = default;

QString NameValueEditorDelegate::copiedStringForItems(const std::vector<NameValueItem>&) {
    return {};
}

// The editor's table: Copy goes through the command router, and leaving by Tab skips the view's
// cell-to-cell moves.
class NameValueEditor::TableView : public RoutedCopyTableView {
public:
    explicit TableView(QWidget* parent) : RoutedCopyTableView(parent) {}

    void leave(bool forward) { QWidget::focusNextPrevChild(forward); }
    bool isEditing() const { return state() == EditingState; }
};

NameValueEditor::NameValueEditor(QString nameTitle, QString valueTitle, QString newNamePlaceholder,
                                 QString newValuePlaceholder, NameValueEditorDelegate* delegate, QWidget* parent)
    : QWidget(parent),
      nameTitle_(std::move(nameTitle)),
      valueTitle_(std::move(valueTitle)),
      newNamePlaceholder_(std::move(newNamePlaceholder)),
      newValuePlaceholder_(std::move(newValuePlaceholder)),
      delegate_(delegate),
      model_(new NameValueEditorModel(nameTitle_, valueTitle_, newNamePlaceholder_, newValuePlaceholder_, this)),
      tableView_(new TableView(this)),
      cells_(new NameValueEditorCellDelegate(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tableView_);

    tableView_->setHorizontalHeader(new OpaqueHeaderCell(Qt::Horizontal, tableView_));
    tableView_->setModel(model_);
    tableView_->setItemDelegate(cells_);
    tableView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tableView_->setShowGrid(false);
    tableView_->setTabKeyNavigation(false);
    tableView_->setWordWrap(false);
    tableView_->setEditTriggers(QAbstractItemView::DoubleClicked);
    tableView_->verticalHeader()->hide();
    tableView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tableView_->verticalHeader()->setDefaultSectionSize(rowHeight + verticalSpacing);
    tableView_->verticalHeader()->setMinimumSectionSize(rowHeight + verticalSpacing);
    QHeaderView* header = tableView_->horizontalHeader();
    header->setSectionsMovable(false);
    header->setSectionResizeMode(NameValueEditorModel::nameColumn, QHeaderView::Interactive);
    header->setSectionResizeMode(NameValueEditorModel::valueColumn, QHeaderView::Stretch);
    header->setHighlightSections(false);

    connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [] { CommandRouter::shared().commandsChanged(); });
    CommandRouter::shared().setPaneTarget(this, this);
}

NameValueEditor::~NameValueEditor() = default;

QTableView* NameValueEditor::tableView() const {
    return tableView_;
}

void NameValueEditor::setItems(std::vector<Item> items) {
    model_->setItems(std::move(items));
}

void NameValueEditor::setEditable(bool editable) {
    if (editable == model_->isEditable()) return;
    // An open line editor belongs to the mode it was made in: moving the current cell away closes it.
    tableView_->setCurrentIndex(QModelIndex());
    model_->setEditable(editable);
    // Editable cells edit on the first click or key, the way text fields do; read-only ones open
    // a read-only line editor on a double click, for selecting part of the text.
    tableView_->setEditTriggers(editable ? QAbstractItemView::CurrentChanged | QAbstractItemView::SelectedClicked |
                                               QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                               QAbstractItemView::AnyKeyPressed
                                         : QAbstractItemView::DoubleClicked);
    tableView_->viewport()->update();
    CommandRouter::shared().commandsChanged();
}

void NameValueEditor::cellTextDidChange(int row, int column, const QString& text) {
    if (handlingTextChanged_) return;
    handlingTextChanged_ = true;
    const bool changed = model_->isEditable() && model_->setText(row, column, text);
    if (changed && delegate_) delegate_->itemsValueChanged(*this);
    handlingTextChanged_ = false;
}

void NameValueEditor::removeButtonClicked(int row) {
    if (!model_->isEditable() || !model_->removeItem(row)) return;
    if (delegate_) delegate_->itemsValueChanged(*this);
}

bool NameValueEditor::moveEditing(int row, int column, bool forward) {
    const int rows = model_->rowCount();
    QModelIndex target;
    if (forward) {
        if (column == NameValueEditorModel::nameColumn) {
            target = model_->index(row, NameValueEditorModel::valueColumn);
        } else if (row + 1 < rows) {
            target = model_->index(row + 1, NameValueEditorModel::nameColumn);
        }
    } else {
        if (column == NameValueEditorModel::valueColumn) {
            target = model_->index(row, NameValueEditorModel::nameColumn);
        } else if (row > 0) {
            target = model_->index(row - 1, NameValueEditorModel::valueColumn);
        }
    }
    if (!target.isValid()) {
        // Past the first or last cell: the window's own key order applies.
        tableView_->setFocus(Qt::OtherFocusReason);
        tableView_->setCurrentIndex(QModelIndex());
        tableView_->leave(forward);
        return false;
    }
    tableView_->scrollTo(target);
    tableView_->setCurrentIndex(target);
    // Opens the cell's line editor unless becoming current already did.
    if (!tableView_->isEditing()) tableView_->edit(target);
    return true;
}

void NameValueEditor::copy() {
    if (!canPerform(Commands::copy)) return;
    std::set<int> rows;
    for (const QModelIndex& index : tableView_->selectionModel()->selectedRows()) rows.insert(index.row());
    std::vector<Item> picked;
    for (int row : rows) {
        if (row >= 0 && row < static_cast<int>(items().size())) picked.push_back(items()[static_cast<std::size_t>(row)]);
    }
    if (picked.empty()) return;
    QApplication::clipboard()->setText(delegate_->copiedStringForItems(picked));
}

bool NameValueEditor::canPerform(const QString& command) const {
    if (command != Commands::copy) return false;
    return !isEditable() && delegate_ && delegate_->implementsCopiedStringForItems() &&
           tableView_->selectionModel()->hasSelection();
}

void NameValueEditor::perform(const QString& command, const CommandSender&) {
    if (command == Commands::copy) copy();
}

} // namespace Quorvel
