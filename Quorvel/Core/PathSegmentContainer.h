#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Quorvel {

class URLHierarchyPathSegment;

// What holds path segments: the root of the URL hierarchy and every segment. Only the hierarchy
// changes the list, and it tells its listener of every change.
class PathSegmentContainer {
public:
    using Children = std::vector<std::shared_ptr<URLHierarchyPathSegment>>;

    PathSegmentContainer() = default;
    PathSegmentContainer(const PathSegmentContainer&) = delete;
    PathSegmentContainer& operator=(const PathSegmentContainer&) = delete;
    virtual ~PathSegmentContainer();

    const Children& children() const { return children_; }
    // The child of that value, or none.
    URLHierarchyPathSegment* childWithValue(std::string_view value) const;

private:
    friend class URLHierarchy;
    Children children_;
    // Made with the first child: most nodes are leaves. Keys view the children's own values.
    std::unique_ptr<std::unordered_map<std::string_view, URLHierarchyPathSegment*>> childByValue_;
};

} // namespace Quorvel
