#pragma once

#include <cstddef>

namespace Quorvel {

class URLHierarchyPathSegment;

// Hears of every change of a host and path tree in time to keep a view of it in step: before and
// after nodes join or leave a list (`count` nodes from `row` of the parent's list; a null parent
// is the top level), and when a node's number of flows changes without the node joining or
// leaving. Between the two calls of a pair the list is being changed and must not be read.
// Main thread.
class URLHierarchyListener {
public:
    virtual ~URLHierarchyListener() = default;

    virtual void willInsertNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) = 0;
    virtual void didInsertNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) = 0;
    virtual void willRemoveNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) = 0;
    virtual void didRemoveNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) = 0;
    virtual void flowCountDidChange(const URLHierarchyPathSegment& node) = 0;
};

} // namespace Quorvel
