#pragma once

#include "Quorvel/Core/FlowIdSet.h"

namespace Quorvel {

// What the window selects to narrow the flow list: an object that knows the ids of the flows
// it matches. Used on the main thread.
class FlowFilter {
public:
    using FlowIds = FlowIdSet;

    virtual ~FlowFilter() = default;

    virtual const FlowIds& flowIds() const = 0;
};

} // namespace Quorvel
