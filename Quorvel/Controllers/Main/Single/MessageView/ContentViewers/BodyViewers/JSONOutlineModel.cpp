/*
 * Presents a JSON tree as a flat list holding just the rows now visible. rows_ maps each row to an
 * item number, and expanded_ keeps one flag per item, which can stay set while the item is hidden
 * under a collapsed parent. Expanding or collapsing one item inserts or removes a single run of
 * rows, while whole-tree changes reset the model. Item 0 is the top and is at row 0 whenever there
 * is a tree.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineModel.h"

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonItem.h"

#include <QGuiApplication>
#include <QPalette>

namespace Quorvel {

JSONOutlineModel::JSONOutlineModel(QObject* parent) : QAbstractListModel(parent) {}

JSONOutlineModel::~JSONOutlineModel() = default;

void JSONOutlineModel::setTree(std::shared_ptr<JsonItemTree> tree) {
    beginResetModel();
    tree_ = std::move(tree);
    rows_.clear();
    // clear() alone would keep the capacity, and a large tree's rows would go on using memory
    // after the change.
    rows_.shrink_to_fit();
    expanded_.clear();
    expanded_.shrink_to_fit();
    fullyExpanded_ = false;
    if (tree_) rows_.push_back(0);
    endResetModel();
}

int JSONOutlineModel::rowCount(const QModelIndex& parent) const {
    // A flat list has no children below a row, so the depth is told through depthRole instead.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant JSONOutlineModel::data(const QModelIndex& index, int role) const {
    if (!tree_ || !index.isValid() || index.row() >= rowCount()) return {};
    const std::uint32_t item = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return tree_->rowText(item);
    case itemNumberRole: return item;
    case depthRole: return tree_->depth(item);
    case expandableRole: return tree_->hasChildren(item);
    case expandedRole: return isExpanded(item);
    case keyTextRole: return tree_->keyText(item);
    case valueTextRole: return tree_->valueText(item);
    case valueColorRole: return tree_->valueColor(item, QGuiApplication::palette());
    default: return {};
    }
}

// Searches from the hint downward only, so an item above the hint gives -1, just like a hidden
// one.
int JSONOutlineModel::rowOfItem(std::uint32_t item, int hint) const {
    for (std::size_t row = static_cast<std::size_t>(std::max(hint, 0)); row < rows_.size(); ++row) {
        if (rows_[row] == item) return static_cast<int>(row);
    }
    return -1;
}

void JSONOutlineModel::setExpanded(std::uint32_t item, bool expanded) {
    // The flags grow on the first expansion that needs them, to the tree's current item count.
    // Collapsing an item beyond their end needs no storage, as it has no flag set.
    if (item >= expanded_.size()) {
        if (!expanded) return;
        expanded_.resize(std::max<std::size_t>(tree_->itemCount(), item + 1), false);
    }
    expanded_[item] = expanded;
}

// Appends the items below `item` in outline order, without `item` itself. `descend` is asked once
// per child, after the child is appended, and decides whether its own children follow.
template <typename Descend>
void JSONOutlineModel::appendDescendants(std::uint32_t item, std::vector<std::uint32_t>& out, Descend descend) {
    // Depth-first without recursion; the stack holds (item, next child position).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{item, 0}};
    while (!stack.empty()) {
        auto& [parent, next] = stack.back();
        if (next >= tree_->childCount(parent)) {
            stack.pop_back();
            continue;
        }
        // The position moves on before emplace_back(), which may reallocate the stack and
        // invalidate `parent` and `next`.
        const std::uint32_t child = tree_->firstChild(parent) + next++;
        out.push_back(child);
        if (descend(child)) stack.emplace_back(child, 0);
    }
}

void JSONOutlineModel::appendVisibleDescendants(std::uint32_t item, std::vector<std::uint32_t>& out) {
    // Flags left from an earlier expansion count here, so reopening a parent brings back its
    // subtree as it was.
    appendDescendants(item, out, [this](std::uint32_t child) { return isExpanded(child) && tree_->hasChildren(child); });
}

void JSONOutlineModel::expand(int row) {
    if (!tree_ || row < 0 || row >= rowCount()) return;
    const std::uint32_t item = rows_[static_cast<std::size_t>(row)];
    if (isExpanded(item) || !tree_->hasChildren(item)) return;
    setExpanded(item, true);
    std::vector<std::uint32_t> added;
    // Gathered before the insertion begins, because views must be told the exact range first.
    // Three items added under row 2 become rows 3 to 5.
    appendVisibleDescendants(item, added);
    if (!added.empty()) {
        beginInsertRows({}, row + 1, row + static_cast<int>(added.size()));
        rows_.insert(rows_.begin() + row + 1, added.begin(), added.end());
        endInsertRows();
    }
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, {expandedRole});
}

void JSONOutlineModel::collapse(int row) {
    if (!tree_ || row < 0 || row >= rowCount()) return;
    const std::uint32_t item = rows_[static_cast<std::size_t>(row)];
    if (!isExpanded(item)) return;
    setExpanded(item, false);
    fullyExpanded_ = false;
    const std::uint32_t depth = tree_->depth(item);
    // Descendants are the unbroken run of deeper rows that follows. With depths 0, 1, 2, 2, 1,
    // collapsing row 1 stops at row 4 and removes rows 2 and 3.
    std::size_t end = static_cast<std::size_t>(row) + 1;
    while (end < rows_.size() && tree_->depth(rows_[end]) > depth) ++end;
    if (end > static_cast<std::size_t>(row) + 1) {
        beginRemoveRows({}, row + 1, static_cast<int>(end) - 1);
        rows_.erase(rows_.begin() + row + 1, rows_.begin() + static_cast<std::ptrdiff_t>(end));
        endRemoveRows();
    }
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, {expandedRole});
}

void JSONOutlineModel::toggle(int row) {
    if (row < 0 || row >= rowCount()) return;
    if (isExpanded(rows_[static_cast<std::size_t>(row)])) {
        collapse(row);
    } else {
        expand(row);
    }
}

void JSONOutlineModel::expandSubtree(std::uint32_t item, std::vector<std::uint32_t>& rows) {
    if (tree_->hasChildren(item)) setExpanded(item, true);
    // The callback sets the flags during the walk, so a single pass both opens the subtree and
    // lists its rows.
    appendDescendants(item, rows, [this](std::uint32_t child) {
        if (!tree_->hasChildren(child)) return false;
        setExpanded(child, true);
        return true;
    });
}

void JSONOutlineModel::expandRecursively(int row) {
    if (!tree_ || row < 0 || row >= rowCount()) return;
    // For the top this means the whole tree, where one reset replaces a removal and a large
    // insertion.
    if (row == 0) {
        expandAll();
        return;
    }
    // Takes out the descendants already visible, which would otherwise be listed twice after the
    // insertion. The row itself keeps its place.
    collapse(row);
    const std::uint32_t item = rows_[static_cast<std::size_t>(row)];
    if (!tree_->hasChildren(item)) return;
    std::vector<std::uint32_t> added;
    expandSubtree(item, added);
    beginInsertRows({}, row + 1, row + static_cast<int>(added.size()));
    rows_.insert(rows_.begin() + row + 1, added.begin(), added.end());
    endInsertRows();
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, {expandedRole});
}

void JSONOutlineModel::expandAll() {
    if (!tree_ || fullyExpanded_) return;
    beginResetModel();
    // Comes before the flags and rows are sized, since making the items raises the item count.
    tree_->makeAll();
    expanded_.assign(tree_->itemCount(), false);
    std::vector<std::uint32_t> rows;
    rows.reserve(tree_->itemCount());
    rows.push_back(0);
    expandSubtree(0, rows);
    rows_ = std::move(rows);
    fullyExpanded_ = true;
    endResetModel();
}

void JSONOutlineModel::collapseAll() {
    if (!tree_) return;
    beginResetModel();
    // Unlike collapse(), this forgets the flags of nested items too, so expanding the top again
    // shows one level only.
    expanded_.assign(expanded_.size(), false);
    rows_.assign(1, 0);
    fullyExpanded_ = false;
    endResetModel();
}

std::size_t JSONOutlineModel::memoryUse() const {
    // Counts reserved capacity rather than used size, with the flags taken as one bit each. The
    // tree's own memory is not included.
    return rows_.capacity() * sizeof(std::uint32_t) + expanded_.capacity() / 8;
}

} // namespace Quorvel
