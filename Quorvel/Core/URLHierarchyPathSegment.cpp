#include "Quorvel/Core/URLHierarchyPathSegment.h"

namespace Quorvel {

PathSegmentContainer::~PathSegmentContainer() = default;

URLHierarchyPathSegment* PathSegmentContainer::childWithValue(std::string_view value) const {
    if (!childByValue_) return nullptr;
    const auto found = childByValue_->find(value);
    return found == childByValue_->end() ? nullptr : found->second;
}

URLHierarchyPathSegment::URLHierarchyPathSegment(std::string value) : value_(std::move(value)) {}

URLHierarchyPathSegment::~URLHierarchyPathSegment() = default;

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
