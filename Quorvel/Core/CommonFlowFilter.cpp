#include "Quorvel/Core/CommonFlowFilter.h"

#include "Quorvel/Core/FlowStore.h"

namespace Quorvel {

CommonFlowFilter::~CommonFlowFilter() = default;

void CommonFlowFilter::follow(FlowStore& store) {
    const Flow::Status least = activeStatus();
    for (const auto& flow : store.flows().values()) {
        if (flow->status() >= least && filter(*flow)) flowIds_.insert(flow->id());
    }
    store.addObserver(this);
}

void CommonFlowFilter::flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause) {
    if (flow->status() < activeStatus()) return;
    // The set changes in place: copying it for every update would cost the whole set each time.
    if (filter(*flow)) {
        flowIds_.insert(flow->id());
    } else {
        flowIds_.erase(flow->id());
    }
    emit flowIdsChanged();
}

void CommonFlowFilter::flowUpdateDidComplete(const std::shared_ptr<Flow>&) {}

void CommonFlowFilter::flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) {
    for (const auto& flow : flows) {
        flowIds_.erase(flow->id());
        emit flowIdsChanged();
    }
}

} // namespace Quorvel
