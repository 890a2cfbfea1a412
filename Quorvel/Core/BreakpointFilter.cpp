/*
 * Keeps a set of flow ids in step with each flow's editing state by observing the store from
 * construction on.
 */
#include "Quorvel/Core/BreakpointFilter.h"

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"

namespace Quorvel {

BreakpointFilter::BreakpointFilter(FlowStore& store) {
    store.addObserver(this);
}

BreakpointFilter::~BreakpointFilter() = default;

void BreakpointFilter::flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) {
    if (cause.kind == FlowStoreUpdateCause::Kind::imported) return;
    // The state is read afresh at each report, so an id leaves the set at the first live report
    // after editing ends, not at that moment itself.
    if (flow->editing()) {
        flowIds_.insert(flow->id());
    } else {
        flowIds_.erase(flow->id());
    }
    emit flowIdsChanged();
}

void BreakpointFilter::flowUpdateDidComplete(const std::shared_ptr<Flow>&) {}

void BreakpointFilter::flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) {
    for (const auto& flow : flows) {
        flowIds_.erase(flow->id());
        emit flowIdsChanged();
    }
}

} // namespace Quorvel
