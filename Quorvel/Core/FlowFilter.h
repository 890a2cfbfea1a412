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
    // Whether the filter matches the flow: what the filtered list asks of every flow. A filter
    // that keeps no set of its own answers without making one.
    virtual bool containsFlow(std::int64_t id) const { return flowIds().contains(id); }
};

} // namespace Quorvel
