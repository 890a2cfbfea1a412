#include "Quorvel/Core/URLHierarchy.h"

#include "CoreTolvan/HTTP/FlowURL.h"

#include <algorithm>

namespace Quorvel {

namespace {

// Calls `piece` with each non-empty piece of the path between "/".
template <typename Piece>
void forEachPiece(std::string_view path, Piece&& piece) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) piece(path.substr(start, slash - start));
        start = slash + 1;
    }
}

} // namespace

URLHierarchy::URLHierarchy() = default;
// A selected node may outlive its tree in a filter region.
URLHierarchy::~URLHierarchy() {
    for (const auto& origin : children_) origin->disown();
}

std::vector<std::string> URLHierarchy::segmentsOf(const CoreTolvan::FlowURL& url) {
    std::vector<std::string> segments{url.schemeComponent() + url.host()};
    forEachPiece(url.decodedPathName(), [&](std::string_view piece) { segments.emplace_back(piece); });
    return segments;
}

URLHierarchy::PathSegment* URLHierarchy::nodeOfFlow(std::int64_t flowId) const {
    return nodeOfFlow_.find(flowId);
}

std::vector<URLHierarchy::PathSegment*> URLHierarchy::pathOf(PathSegment* deepest) {
    std::vector<PathSegment*> path;
    for (PathSegment* node = deepest; node; node = node->parent_) path.push_back(node);
    std::reverse(path.begin(), path.end());
    return path;
}

void URLHierarchy::add(const CoreTolvan::FlowURL& url, std::int64_t flowId) {
    // Views into the URL: a text is copied only for a node that is made.
    const std::string origin = url.schemeComponent() + url.host();
    std::vector<std::string_view>& segments = segmentScratch_;
    segments.clear();
    segments.push_back(origin);
    forEachPiece(url.decodedPathName(), [&](std::string_view piece) { segments.push_back(piece); });
    PathSegment* parent = nullptr;
    std::size_t depth = 0;
    if (PathSegment* filed = nodeOfFlow(flowId)) {
        // Only the part below the common beginning of the two paths changes: the nodes above keep
        // the flow, and their rows and counts stay as they are.
        const std::vector<PathSegment*> path = pathOf(filed);
        while (depth < path.size() && depth < segments.size() && path[depth]->value() == segments[depth]) ++depth;
        if (depth == path.size() && depth == segments.size()) return;
        takeOut(flowId, path, depth);
        parent = depth ? path[depth - 1] : nullptr;
    }
    for (; depth < segments.size(); ++depth) {
        PathSegmentContainer& container = containerOf(parent);
        PathSegment* node = container.childWithValue(segments[depth]);
        if (node) {
            node->insertFlowId(flowId);
            if (listener_) listener_->flowCountDidChange(*node);
        } else {
            // The new node joins with its flow, so a view shows it counted from the start.
            auto made = std::make_shared<PathSegment>(std::string(segments[depth]));
            made->parent_ = parent;
            made->row_ = container.children_.size();
            made->hierarchy_ = this;
            made->insertFlowId(flowId);
            if (listener_) listener_->willInsertNodes(parent, made->row_, 1);
            if (!container.childByValue_) {
                container.childByValue_ = std::make_unique<std::unordered_map<std::string_view, PathSegment*>>();
            }
            container.childByValue_->emplace(made->value(), made.get());
            container.children_.push_back(made);
            ++nodeCount_;
            if (listener_) listener_->didInsertNodes(parent, made->row_, 1);
            node = made.get();
        }
        parent = node;
    }
    nodeOfFlow_.set(flowId, parent);
}

void URLHierarchy::remove(std::int64_t flowId) {
    PathSegment* const filed = nodeOfFlow_.find(flowId);
    if (!filed) return;
    const std::vector<PathSegment*> path = pathOf(filed);
    nodeOfFlow_.erase(flowId);
    takeOut(flowId, path, 0);
}

void URLHierarchy::takeOut(std::int64_t flowId, const std::vector<PathSegment*>& path, std::size_t from) {
    // A node's flows include those of the nodes below it, so the emptied nodes are the lower end
    // of the path, and they form the whole subtree of the highest of them.
    std::size_t kept = path.size();
    for (std::size_t i = path.size(); i-- > from;) {
        path[i]->removeFlowId(flowId);
        if (path[i]->flowCount_ == 0) kept = i;
    }
    if (kept < path.size()) {
        detach(*path[kept]);
        nodeCount_ -= path.size() - kept;
    }
    if (listener_) {
        for (std::size_t i = kept; i-- > from;) listener_->flowCountDidChange(*path[i]);
    }
}

void URLHierarchy::detach(PathSegment& node) {
    PathSegment* const parent = node.parent_;
    PathSegmentContainer& container = containerOf(parent);
    const std::size_t row = node.row_;
    if (listener_) listener_->willRemoveNodes(parent, row, 1);
    // Alive until the listener has heard: a view may still look at it.
    const std::shared_ptr<PathSegment> keep = container.children_[row];
    container.childByValue_->erase(keep->value());
    container.children_.erase(container.children_.begin() + static_cast<std::ptrdiff_t>(row));
    for (std::size_t i = row; i < container.children_.size(); ++i) container.children_[i]->row_ = i;
    if (listener_) listener_->didRemoveNodes(parent, row, 1);
    keep->parent_ = nullptr;
    keep->disown();
}

void URLHierarchy::removeAll() {
    nodeOfFlow_.clear();
    if (children_.empty()) return;
    const std::size_t count = children_.size();
    if (listener_) listener_->willRemoveNodes(nullptr, 0, count);
    const Children gone = std::move(children_);
    children_.clear();
    childByValue_.reset();
    nodeCount_ = 0;
    if (listener_) listener_->didRemoveNodes(nullptr, 0, count);
    for (const auto& origin : gone) origin->disown();
}

} // namespace Quorvel
