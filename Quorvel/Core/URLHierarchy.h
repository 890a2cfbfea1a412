#pragma once

#include "Quorvel/Core/FlowIdSet.h"
#include "Quorvel/Core/PathSegmentContainer.h"
#include "Quorvel/Core/URLHierarchyListener.h"
#include "Quorvel/Core/URLHierarchyPathSegment.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace CoreTolvan {
class FlowURL;
}

namespace Quorvel {

// The recorded flows arranged by origin and path, for the sidebar's host and path tree: the
// root's children are the origins (scheme part and host) in order of first appearance, each
// deeper level one piece of the decoded path. A node's flow set contains those of its children;
// a node that no longer holds a flow leaves the tree, and is never reused. New nodes join the end
// of their list. Every change is told to the listener; finding a child or a flow's place takes
// no scan. A flow is held once, by its deepest node; a node counts the flows at and below it.
// Main thread only.
class URLHierarchy : public QObject, public PathSegmentContainer {
    Q_OBJECT
    Q_PROPERTY(std::vector<std::shared_ptr<Quorvel::URLHierarchyPathSegment>> children READ children)

public:
    using PathSegment = URLHierarchyPathSegment;
    // Not QObject's list of child objects.
    using PathSegmentContainer::children;

    URLHierarchy();
    ~URLHierarchy() override;

    // The one listener, or none; not owned.
    void setListener(URLHierarchyListener* listener) { listener_ = listener; }

    // Files the flow under the URL's path: its id joins every node on the way, and the missing
    // nodes are appended. A flow filed under another path moves; one filed under the same path
    // changes nothing.
    void add(const CoreTolvan::FlowURL& url, std::int64_t flowId);
    // Takes the id out of the tree and drops the highest node that no longer holds any flow.
    // An id that is in no node changes nothing.
    void remove(std::int64_t flowId);
    // Empties the tree, the origins leaving as one change.
    void removeAll();

    // The deepest node of the flow's path, or none when it is not filed.
    PathSegment* nodeOfFlow(std::int64_t flowId) const;
    std::size_t flowCount() const { return nodeOfFlow_.size(); }
    std::size_t nodeCount() const { return nodeCount_; }
    // Calls `visit(flowId, deepestNode)` for every filed flow, in no particular order.
    template <typename Visit>
    void forEachFiledFlow(Visit&& visit) const {
        nodeOfFlow_.forEach([&](std::int64_t id, PathSegment* node) { visit(id, static_cast<const PathSegment*>(node)); });
    }

    // The origin, then the pieces of the decoded path between "/" (empty pieces dropped).
    static std::vector<std::string> segmentsOf(const CoreTolvan::FlowURL& url);

private:
    PathSegmentContainer& containerOf(PathSegment* parent) {
        if (parent) return *parent;
        return *this;
    }
    // The nodes from the top down to `deepest`.
    static std::vector<PathSegment*> pathOf(PathSegment* deepest);
    // Takes the flow out of the path's nodes from depth `from` down, dropping those it empties.
    void takeOut(std::int64_t flowId, const std::vector<PathSegment*>& path, std::size_t from);
    void detach(PathSegment& node);

    URLHierarchyListener* listener_ = nullptr;
    FlowIdRunMap<PathSegment> nodeOfFlow_;
    std::size_t nodeCount_ = 0;
    // The pieces of the URL being filed, kept to save an allocation per flow.
    std::vector<std::string_view> segmentScratch_;
};

} // namespace Quorvel
