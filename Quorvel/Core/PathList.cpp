#include "Quorvel/Core/PathList.h"

#include "Quorvel/Core/EmptyPathTreeItem.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"

namespace Quorvel {

PathList::PathList(FlowStore& store)
    : children_{std::make_shared<EmptyPathTreeItem>()}, urlHierarchy_(std::make_shared<URLHierarchy>()) {
    for (const auto& flow : store.flows().values()) urlHierarchy_->add(*flow->request()->url(), flow->id());
    store.addObserver(this);
}

PathList::~PathList() = default;

void PathList::setChildren(Children children) {
    children_ = std::move(children);
    emit childrenChanged();
}

void PathList::updateChildren() {
    Children shown;
    for (const auto& node : urlHierarchy_->children()) {
        if (!hostFilter_ || hostFilter_(node->value())) shown.push_back(node);
    }
    if (shown.empty()) shown.push_back(std::make_shared<EmptyPathTreeItem>());
    setChildren(std::move(shown));
}

void PathList::flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) {
    if (flow->response() && cause.kind == FlowStoreUpdateCause::Kind::network && !cause.isNew) return;
    urlHierarchy_->remove(flow->id());
    urlHierarchy_->add(*flow->request()->url(), flow->id());
    updateChildren();
}

void PathList::flowUpdateDidComplete(const std::shared_ptr<Flow>&) {}

void PathList::flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) {
    for (const auto& flow : flows) urlHierarchy_->remove(flow->id());
    updateChildren();
}

} // namespace Quorvel
