#pragma once

#include <QItemSelectionModel>

namespace Quorvel {

// The sidebar's selection rules, kept here so that clicks, Ctrl-clicks, Shift ranges and keys
// obey them alike. Row 0 ("All Flows") is never selected together with other rows; rows the
// model does not let be selected (group headers, placeholders) never are; a proposal of only
// such rows keeps the selection as it was; and the selection is never empty: when nothing would
// be selected, or the selected rows go, "All Flows" is.
class SidebarSelectionModel : public QItemSelectionModel {
    Q_OBJECT

public:
    explicit SidebarSelectionModel(QAbstractItemModel* model, QObject* parent = nullptr);
    ~SidebarSelectionModel() override;

    using QItemSelectionModel::select;
    void select(const QItemSelection& selection, QItemSelectionModel::SelectionFlags command) override;

    QModelIndex allFlowsIndex() const;

private:
    void selectAllFlowsWhenEmpty();
};

} // namespace Quorvel
