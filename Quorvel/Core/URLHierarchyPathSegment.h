#pragma once

#include "Quorvel/Core/FlowFilter.h"
#include "Quorvel/Core/PathSegmentContainer.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Quorvel {

class URLHierarchy;

// One node of the host and path tree (URLHierarchy::PathSegment): an origin at the first level,
// one path piece below it, with the ids of the flows whose URL passes through it. Selecting it in
// the sidebar shows exactly those flows. Main thread only.
class URLHierarchyPathSegment : public QObject, public PathSegmentContainer, public FlowFilter {
    Q_OBJECT
    Q_PROPERTY(std::vector<std::shared_ptr<Quorvel::URLHierarchyPathSegment>> children READ children)
    Q_PROPERTY(Quorvel::FlowFilter::FlowIds flowIds READ flowIds NOTIFY flowIdsChanged)
    Q_PROPERTY(std::string value READ value CONSTANT)

public:
    // Not QObject's list of child objects.
    using PathSegmentContainer::children;
    // No children and no flows yet.
    explicit URLHierarchyPathSegment(std::string value);
    ~URLHierarchyPathSegment() override;

    // Made on first use from the hierarchy's one id per flow, then kept in step: the tree keeps
    // no set per node, which would hold every flow once per level of its path.
    const FlowIds& flowIds() const override;
    // Without a set: whether the node lies on the way to the flow's node.
    bool containsFlow(std::int64_t id) const override;
    // The size of flowIds.
    std::size_t flowCount() const { return flowCount_; }
    // The origin text ("https://h:8443") at the first level, one path piece below.
    const std::string& value() const { return value_; }

    // The node whose list holds this one; none at the first level and once the node has left
    // the tree.
    URLHierarchyPathSegment* parentSegment() const { return parent_; }
    // The place in that list (at the first level, in the hierarchy's own list of origins).
    std::size_t row() const { return row_; }

signals:
    void flowIdsChanged();

private:
    friend class URLHierarchy;
    // One change notification each, also when the set stays as it was.
    void insertFlowId(std::int64_t id);
    void removeFlowId(std::int64_t id);
    // The node and those below it leave their hierarchy and hold no flow any more.
    void disown();

    const std::string value_;
    URLHierarchyPathSegment* parent_ = nullptr;
    std::size_t row_ = 0;
    std::size_t flowCount_ = 0;
    // None before the node is filed, and once it has left the tree.
    const URLHierarchy* hierarchy_ = nullptr;
    mutable std::unique_ptr<FlowIds> flowIds_;
};

} // namespace Quorvel
