#pragma once

#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/FlowStoreObserver.h"

#include <QAbstractTableModel>

#include <memory>

namespace Quorvel {

class Flow;

// The flow table's model: one column, one row per flow of the store's filtered flows, oldest
// first. Rows are inserted, removed and reset as the filtered dictionary announces each change
// (a bulk change is one reset); a row changes when the store tells its observers that its flow
// changed. It keeps nothing per flow.
class FlowListModel : public QAbstractTableModel, public FlowStoreObserver {
    Q_OBJECT

public:
    // The flow of a row, for views and delegates (a Flow*, valid while the row is).
    static constexpr int flowRole = Qt::UserRole + 1;

    explicit FlowListModel(std::shared_ptr<FlowStore> store, QObject* parent = nullptr);
    ~FlowListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The flow at a row, or none.
    const std::shared_ptr<Flow>* flowAt(int row) const;
    // The row of a flow id among the filtered flows, or -1.
    int rowOfFlow(std::int64_t id) const;
    FlowStore& store() const { return *store_; }

    void flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) override;
    void flowUpdateDidComplete(const std::shared_ptr<Flow>& flow) override;
    void flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) override;

private:
    void dictionaryChanged(const CoreTolvan::OrderedDictionaryChange& change);

    std::shared_ptr<FlowStore> store_;
    FlowStore::FlowDictionary::ObserverId observerId_ = 0;
};

} // namespace Quorvel
