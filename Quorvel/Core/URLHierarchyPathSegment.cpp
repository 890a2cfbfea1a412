#include "Quorvel/Core/URLHierarchyPathSegment.h"

namespace Quorvel {

URLHierarchyPathSegment::URLHierarchyPathSegment(std::string value) : value_(std::move(value)) {}

URLHierarchyPathSegment::~URLHierarchyPathSegment() = default;

void URLHierarchyPathSegment::setFlowIds(FlowIds flowIds) {
    flowIds_ = std::move(flowIds);
    emit flowIdsChanged();
}

void URLHierarchyPathSegment::childrenWereAssigned() {
    emit childrenChanged();
}

// In place rather than copied and assigned back: the sets of origin nodes hold most flows.
void URLHierarchyPathSegment::insertFlowId(std::int64_t id) {
    flowIds_.insert(id);
    emit flowIdsChanged();
}

void URLHierarchyPathSegment::removeFlowId(std::int64_t id) {
    flowIds_.erase(id);
    emit flowIdsChanged();
}

} // namespace Quorvel
