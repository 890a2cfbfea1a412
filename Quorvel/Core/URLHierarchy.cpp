#include "Quorvel/Core/URLHierarchy.h"

#include "CoreTolvan/HTTP/FlowURL.h"

#include <algorithm>

namespace Quorvel {

URLHierarchy::URLHierarchy() = default;
URLHierarchy::~URLHierarchy() = default;

void URLHierarchy::childrenWereAssigned() {
    emit childrenChanged();
}

std::vector<std::string> URLHierarchy::segmentsOf(const CoreTolvan::FlowURL& url) {
    std::vector<std::string> segments{url.schemeComponent() + url.host()};
    const std::string_view path = url.decodedPathName();
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) segments.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return segments;
}

void URLHierarchy::add(const CoreTolvan::FlowURL& url, std::int64_t flowId) {
    PathSegmentContainer* container = this;
    for (std::string& segment : segmentsOf(url)) {
        auto& children = container->children_;
        auto found = std::find_if(children.begin(), children.end(),
                                  [&](const std::shared_ptr<PathSegment>& node) { return node->value() == segment; });
        // Held here, as observers of the flow set run while it is changed.
        std::shared_ptr<PathSegment> node;
        if (found != children.end()) {
            node = *found;
            node->insertFlowId(flowId);
        } else {
            node = std::make_shared<PathSegment>(std::move(segment));
            node->insertFlowId(flowId);
            container->children_.push_back(node);
        }
        container = node.get();
    }
}

void URLHierarchy::remove(std::int64_t flowId) {
    PathSegmentContainer* container = this;
    std::shared_ptr<PathSegment> keep; // the current container, while observers run
    for (;;) {
        const auto& children = container->children_;
        auto found = std::find_if(children.begin(), children.end(),
                                  [&](const std::shared_ptr<PathSegment>& node) { return node->flowIds().count(flowId) != 0; });
        if (found == children.end()) return;
        std::shared_ptr<PathSegment> node = *found;
        node->removeFlowId(flowId);
        if (node->flowIds().empty()) {
            // Nodes below held only this flow as well: the whole subtree goes.
            auto& list = container->children_;
            list.erase(std::remove(list.begin(), list.end(), node), list.end());
            return;
        }
        container = node.get();
        keep = std::move(node);
    }
}

} // namespace Quorvel
