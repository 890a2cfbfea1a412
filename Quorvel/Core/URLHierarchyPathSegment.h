#pragma once

#include "Quorvel/Core/FlowFilter.h"
#include "Quorvel/Core/PathSegmentContainer.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quorvel {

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

    const FlowIds& flowIds() const override { return flowIds_; }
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

    FlowIds flowIds_;
    const std::string value_;
    URLHierarchyPathSegment* parent_ = nullptr;
    std::size_t row_ = 0;
};

} // namespace Quorvel
