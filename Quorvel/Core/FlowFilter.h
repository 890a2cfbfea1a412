#pragma once

#include <cstdint>
#include <unordered_set>

namespace Quorvel {

// What the window selects to narrow the flow list: an object that knows the ids of the flows
// it matches. Used on the main thread.
class FlowFilter {
public:
    using FlowIds = std::unordered_set<std::int64_t>;

    virtual ~FlowFilter() = default;

    virtual const FlowIds& flowIds() const = 0;
};

} // namespace Quorvel
