/*
 * Presents the store's filtered flows as table rows, using dictionary indexes directly as row
 * numbers. Two sources drive it: changes of the filtered dictionary insert, remove or reset rows,
 * and the store's observer calls make a single row repaint. Lookups read the dictionary at the
 * moment of the call, so there is no copy to keep in step.
 */
#include "Quorvel/Controllers/FlowList/FlowListModel.h"

#include "Quorvel/Core/Flow.h"

namespace Quorvel {

FlowListModel::FlowListModel(std::shared_ptr<FlowStore> store, QObject* parent)
    : QAbstractTableModel(parent), store_(std::move(store)) {
    observerId_ = store_->filteredFlows().addObserver(
        [this](const CoreTolvan::OrderedDictionaryChange& change) { dictionaryChanged(change); }, true);
    store_->addObserver(this);
}

FlowListModel::~FlowListModel() {
    // The callback captures this model, and the store is shared and can outlive it, so the
    // registration must not stay behind.
    store_->filteredFlows().removeObserver(observerId_);
}

// Each change arrives twice, before and after the dictionary is altered, and Qt needs its begin
// and end calls on those two sides. Inserting at index 3 into three rows calls beginInsertRows(3,
// 3) while rowCount is still 3, and endInsertRows once it is 4.
void FlowListModel::dictionaryChanged(const CoreTolvan::OrderedDictionaryChange& change) {
    using Kind = CoreTolvan::OrderedDictionaryChange::Kind;
    const int row = static_cast<int>(change.index);
    switch (change.kind) {
    case Kind::insertion:
        if (change.isPrior) {
            beginInsertRows({}, row, row);
        } else {
            endInsertRows();
        }
        break;
    case Kind::removal:
        if (change.isPrior) {
            beginRemoveRows({}, row, row);
        } else {
            endRemoveRows();
        }
        break;
    // A replacement resets the whole model, which also makes a view's selection model drop its
    // selection.
    case Kind::replacement:
        if (change.isPrior) {
            beginResetModel();
        } else {
            endResetModel();
        }
        break;
    }
}

int FlowListModel::rowCount(const QModelIndex& parent) const {
    // Rows have no children, so a valid parent has zero rows.
    return parent.isValid() ? 0 : static_cast<int>(store_->filteredFlows().count());
}

int FlowListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 1;
}

// The negative test must come before the cast, which would turn -1 into a huge index. The result
// points at the dictionary's entry, so use it before the flows change and do not keep it.
const std::shared_ptr<Flow>* FlowListModel::flowAt(int row) const {
    const auto& flows = store_->filteredFlows();
    if (row < 0 || static_cast<std::size_t>(row) >= flows.count()) return nullptr;
    return &flows.valueAt(static_cast<std::size_t>(row));
}

int FlowListModel::rowOfFlow(std::int64_t id) const {
    const auto& map = store_->filteredFlows().keyIndexMap();
    auto found = map.find(id);
    return found == map.end() ? -1 : static_cast<int>(found->second);
}

QVariant FlowListModel::data(const QModelIndex& index, int role) const {
    const auto* flow = flowAt(index.row());
    if (!flow || index.column() != 0) return {};
    switch (role) {
    case flowRole:
        // A bare pointer that shares no ownership: the flow stays alive through the dictionary,
        // not through the variant.
        return QVariant::fromValue(static_cast<void*>(flow->get()));
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
    case Qt::ToolTipRole:
        // What the row says, for accessibility and tooltips: the method and the URL.
        return QString::fromStdString((*flow)->request()->method() + " " + (*flow)->request()->urlString());
    default:
        return {};
    }
}

// Nothing is done yet: the repaint waits for flowUpdateDidComplete.
void FlowListModel::flowDidUpdate(const std::shared_ptr<Flow>&, FlowStoreUpdateCause) {}

void FlowListModel::flowUpdateDidComplete(const std::shared_ptr<Flow>& flow) {
    // Every observer has seen the change: the row is drawn again from the flow as it now stands.
    const int row = rowOfFlow(flow->id());
    // A flow that the filters hide has no row to repaint.
    if (row < 0) return;
    const QModelIndex changed = index(row, 0);
    emit dataChanged(changed, changed);
}

void FlowListModel::flowsDidRemove(const std::vector<std::shared_ptr<Flow>>&) {
    // The filtered dictionary has announced the rows that went.
}

} // namespace Quorvel
