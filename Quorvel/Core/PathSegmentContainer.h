#pragma once

#include <memory>
#include <vector>

namespace Quorvel {

class URLHierarchyPathSegment;

// What holds path segments: the root of the URL hierarchy and every segment. The hierarchy
// changes the list in place, silently, as it files flows; `setChildren` is the observable
// assignment.
class PathSegmentContainer {
public:
    using Children = std::vector<std::shared_ptr<URLHierarchyPathSegment>>;

    virtual ~PathSegmentContainer() = default;

    const Children& children() const { return children_; }
    void setChildren(Children children) {
        children_ = std::move(children);
        childrenWereAssigned();
    }

protected:
    // Announces an assignment of the whole list.
    virtual void childrenWereAssigned() = 0;

private:
    friend class URLHierarchy;
    Children children_;
};

} // namespace Quorvel
