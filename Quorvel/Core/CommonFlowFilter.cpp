#include "Quorvel/Core/CommonFlowFilter.h"

#include "Quorvel/Core/FlowStore.h"

namespace Quorvel {

CommonFlowFilter::~CommonFlowFilter() = default;

void CommonFlowFilter::follow(FlowStore& store) {
    follow(store, initialFlowIds(store.flows().values()));
}

void CommonFlowFilter::follow(FlowStore& store, FlowIds initialIds) {
    flowIds_ = std::move(initialIds);
    store.addObserver(this);
}

CommonFlowFilter::FlowIds CommonFlowFilter::initialFlowIds(const std::vector<std::shared_ptr<Flow>>& flows) const {
    FlowIds ids;
    for (const auto& flow : flows) {
        if (isActive(*flow) && filter(*flow)) ids.insert(flow->id());
    }
    return ids;
}

bool CommonFlowFilter::isActive(const Flow& flow) const {
    // Every stored flow has its request head: a filter that needs no more spares reading how far
    // the flow has come, which touches its response and bodies.
    const Flow::Status least = activeStatus();
    return least == Flow::Status::requestHeaders || flow.status() >= least;
}

void CommonFlowFilter::flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause) {
    if (!isActive(*flow)) return;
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
