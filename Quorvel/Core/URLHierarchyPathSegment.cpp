/*
 * Tells which flows lie at or below a node of the tree by walking from a flow's own node up
 * through the parents. The count is kept at each change, while the set of ids is built when first
 * asked for and from then on changed along with the count.
 */
#include "Quorvel/Core/URLHierarchyPathSegment.h"

#include "Quorvel/Core/URLHierarchy.h"

#include <vector>

namespace Quorvel {

PathSegmentContainer::~PathSegmentContainer() = default;

URLHierarchyPathSegment* PathSegmentContainer::childWithValue(std::string_view value) const {
    if (!childByValue_) return nullptr;
    const auto found = childByValue_->find(value);
    return found == childByValue_->end() ? nullptr : found->second;
}

URLHierarchyPathSegment::URLHierarchyPathSegment(std::string value) : value_(std::move(value)) {}

URLHierarchyPathSegment::~URLHierarchyPathSegment() = default;

const URLHierarchyPathSegment::FlowIds& URLHierarchyPathSegment::flowIds() const {
    if (!flowIds_) {
        flowIds_ = std::make_unique<FlowIds>();
        if (hierarchy_) {
            flowIds_->reserve(flowCount_);
            hierarchy_->forEachFiledFlow([&](std::int64_t id, const URLHierarchyPathSegment* node) {
                // A flow filed under /a/b belongs to /a as well: the walk from its node comes past
                // both.
                for (; node; node = node->parent_) {
                    if (node == this) {
                        flowIds_->insert(id);
                        return;
                    }
                }
            });
        }
    }
    return *flowIds_;
}

bool URLHierarchyPathSegment::containsFlow(std::int64_t id) const {
    if (!hierarchy_) return false;
    for (const URLHierarchyPathSegment* node = hierarchy_->nodeOfFlow(id); node; node = node->parent_) {
        if (node == this) return true;
    }
    return false;
}

void URLHierarchyPathSegment::insertFlowId(std::int64_t id) {
    // Count and set change before the signal, so that a slot reading them sees the new state. A
    // set not yet built is left so.
    ++flowCount_;
    if (flowIds_) flowIds_->insert(id);
    emit flowIdsChanged();
}

void URLHierarchyPathSegment::removeFlowId(std::int64_t id) {
    --flowCount_;
    if (flowIds_) flowIds_->erase(id);
    emit flowIdsChanged();
}

void URLHierarchyPathSegment::disown() {
    // Without recursion: a URL may have any number of pieces.
    std::vector<URLHierarchyPathSegment*> pending{this};
    while (!pending.empty()) {
        URLHierarchyPathSegment* node = pending.back();
        pending.pop_back();
        // From here containsFlow is false and flowIds builds an empty set. A reference flowIds
        // gave out before does not outlive the reset.
        node->hierarchy_ = nullptr;
        node->flowCount_ = 0;
        node->flowIds_.reset();
        for (const auto& child : node->children()) pending.push_back(child.get());
    }
}

} // namespace Quorvel
