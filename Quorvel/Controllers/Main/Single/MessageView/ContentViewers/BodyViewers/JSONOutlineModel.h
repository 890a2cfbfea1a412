#pragma once

#include <QAbstractListModel>

#include <cstdint>
#include <memory>
#include <vector>

namespace Quorvel {

class JsonItemTree;

// The visible rows of a JSON outline as a flat list: each row is one item of the tree at its
// depth. Expanding an item inserts the visible rows of its subtree after it; collapsing removes
// them. Row texts are made only when asked.
class JSONOutlineModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { itemNumberRole = Qt::UserRole + 1, depthRole, expandableRole, expandedRole, keyTextRole, valueTextRole,
                valueColorRole };

    explicit JSONOutlineModel(QObject* parent = nullptr);
    ~JSONOutlineModel() override;

    // Shows a new tree with only its top row.
    void setTree(std::shared_ptr<JsonItemTree> tree);
    JsonItemTree* tree() const { return tree_.get(); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    std::uint32_t itemAtRow(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    // The row of an item, or -1 when it is not visible (a linear search from `hint`).
    int rowOfItem(std::uint32_t item, int hint = 0) const;
    bool isExpanded(std::uint32_t item) const { return item < expanded_.size() && expanded_[item]; }

    void expand(int row);
    void collapse(int row);
    void toggle(int row);
    // The item of the row and all its descendants.
    void expandRecursively(int row);
    // Every item, in one step: the rows become the whole pre-order.
    void expandAll();
    // Only the top row.
    void collapseAll();
    bool isFullyExpanded() const { return fullyExpanded_; }

    // Memory of the rows and marks, for measurements.
    std::size_t memoryUse() const;

private:
    void setExpanded(std::uint32_t item, bool expanded);
    // Appends the visible rows below an expanded item.
    void appendVisibleDescendants(std::uint32_t item, std::vector<std::uint32_t>& out);
    // Appends the children of the item in pre-order, going below those `descend` accepts.
    template <typename Descend>
    void appendDescendants(std::uint32_t item, std::vector<std::uint32_t>& out, Descend descend);
    void expandSubtree(std::uint32_t item, std::vector<std::uint32_t>& rows);

    std::shared_ptr<JsonItemTree> tree_;
    std::vector<std::uint32_t> rows_;
    std::vector<bool> expanded_;
    bool fullyExpanded_ = false;
};

} // namespace Quorvel
