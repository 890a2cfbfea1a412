#pragma once

#include "Quorvel/Core/URLHierarchyPathSegment.h"

namespace Quorvel {

// The placeholder row of the host and path tree, shown while no origin is listed; the sidebar
// knows it by its type. An empty value, no children and no flows.
class EmptyPathTreeItem final : public URLHierarchyPathSegment {
    Q_OBJECT

public:
    EmptyPathTreeItem();
    ~EmptyPathTreeItem() override;
};

} // namespace Quorvel
