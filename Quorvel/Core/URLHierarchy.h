#pragma once

#include "Quorvel/Core/PathSegmentContainer.h"
#include "Quorvel/Core/URLHierarchyPathSegment.h"

#include <QObject>

#include <cstdint>
#include <string>
#include <vector>

namespace CoreTolvan {
class FlowURL;
}

namespace Quorvel {

// The recorded flows arranged by origin and path, for the sidebar's host and path tree: the
// root's children are the origins (scheme part and host) in order of first appearance, each
// deeper level one piece of the decoded path. A node's flow set contains those of its children;
// a node that no longer holds a flow leaves the tree, and is never reused. Lists change in
// place without notification; the path list announces the change. Main thread only.
class URLHierarchy : public QObject, public PathSegmentContainer {
    Q_OBJECT
    Q_PROPERTY(std::vector<std::shared_ptr<Quorvel::URLHierarchyPathSegment>> children READ children WRITE setChildren
                   NOTIFY childrenChanged)

public:
    using PathSegment = URLHierarchyPathSegment;
    // Not QObject's list of child objects.
    using PathSegmentContainer::children;

    URLHierarchy();
    ~URLHierarchy() override;

    // Takes the id out of the tree and drops the highest node that no longer holds any flow.
    // An id that is in no node changes nothing.
    void remove(std::int64_t flowId);
    // Puts the id into every node on the URL's path, appending the nodes that are missing.
    void add(const CoreTolvan::FlowURL& url, std::int64_t flowId);

    // The origin, then the pieces of the decoded path between "/" (empty pieces dropped).
    static std::vector<std::string> segmentsOf(const CoreTolvan::FlowURL& url);

signals:
    void childrenChanged();

protected:
    void childrenWereAssigned() override;
};

} // namespace Quorvel
