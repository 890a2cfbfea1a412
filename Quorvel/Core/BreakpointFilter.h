#pragma once

#include "Quorvel/Core/FlowFilter.h"
#include "Quorvel/Core/FlowStoreObserver.h"

#include <QObject>

#include <optional>
#include <vector>

namespace Quorvel {

class FlowStore;

// The flows a breakpoint holds: those whose editing state was set at their last live report.
// The sidebar shows its "On Breakpoint" row while the set is not empty. Flows held before the
// filter was made enter it at their next report. Main thread only.
class BreakpointFilter : public QObject, public FlowFilter, public FlowStoreObserver {
    Q_OBJECT
    Q_PROPERTY(Quorvel::FlowFilter::FlowIds flowIds READ flowIds NOTIFY flowIdsChanged)

public:
    // Joins the store's observers.
    explicit BreakpointFilter(FlowStore& store);
    ~BreakpointFilter() override;

    const FlowIds& flowIds() const override { return flowIds_; }
    // Always none: the filter is a leaf of the sidebar tree.
    std::optional<std::vector<BreakpointFilter*>> children() const { return std::nullopt; }

    // Every live report is one change notification, also when the set stays as it was; imported
    // flows are not looked at.
    void flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) override;
    void flowUpdateDidComplete(const std::shared_ptr<Flow>& flow) override;
    // One change notification per removed flow.
    void flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) override;

signals:
    void flowIdsChanged();

private:
    FlowIds flowIds_;
};

} // namespace Quorvel
