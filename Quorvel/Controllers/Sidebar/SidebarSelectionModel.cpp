/*
 * Keeps the sidebar's selection meaningful: something stays selected, and "All Flows" is never
 * combined with other rows. Each request is applied with signals blocked, corrected if needed, and
 * announced once; removed rows lead back through the same path.
 */
#include "Quorvel/Controllers/Sidebar/SidebarSelectionModel.h"

#include <QSignalBlocker>

namespace Quorvel {

SidebarSelectionModel::SidebarSelectionModel(QAbstractItemModel* model, QObject* parent)
    : QItemSelectionModel(model, parent) {
    // The base class drops removed rows from the selection before this runs.
    connect(model, &QAbstractItemModel::rowsRemoved, this, &SidebarSelectionModel::selectAllFlowsWhenEmpty);
}

SidebarSelectionModel::~SidebarSelectionModel() = default;

// Relies on "All Flows" being the first top-level row; the index is invalid if the model has no
// rows.
QModelIndex SidebarSelectionModel::allFlowsIndex() const {
    return model()->index(0, 0);
}

void SidebarSelectionModel::select(const QItemSelection& proposal, QItemSelectionModel::SelectionFlags command) {
    const QItemSelection before = selection();
    {
        // The proposal is tried quietly; only the settled selection is announced.
        const QSignalBlocker quiet(this);
        QItemSelectionModel::select(proposal, command);
    }
    const QModelIndex allFlows = allFlowsIndex();
    // Only selectable rows count: `indexes` leaves the others out.
    const QModelIndexList chosen = selection().indexes();
    QItemSelection settled;
    bool changed = true;
    if (chosen.isEmpty()) {
        // A proposal with ranges but no selectable rows, such as a click on a heading, leaves the
        // previous selection in place.
        const bool onlyRefusedRows = !proposal.isEmpty() && proposal.indexes().isEmpty();
        if (onlyRefusedRows && !before.indexes().isEmpty()) {
            settled = before;
        } else {
            settled.select(allFlows, allFlows);
        }
    } else if (chosen.size() > 1 && chosen.contains(allFlows)) {
        settled.select(allFlows, allFlows);
    } else {
        changed = false;
    }
    if (changed) {
        const QSignalBlocker quiet(this);
        QItemSelectionModel::select(settled, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    const QItemSelection after = selection();
    // Passes the whole new and old selections, not the differences, so a row that stays selected
    // is in both.
    if (after != before) emit selectionChanged(after, before);
}

void SidebarSelectionModel::selectAllFlowsWhenEmpty() {
    if (selection().indexes().isEmpty() && allFlowsIndex().isValid()) {
        select(allFlowsIndex(), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
}

} // namespace Quorvel
