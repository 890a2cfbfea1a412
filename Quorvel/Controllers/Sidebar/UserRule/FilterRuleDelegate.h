#pragma once

#include <cstdint>

namespace Quorvel {

// Hears of every flow a user rule acts on. Rules hold it weakly; it is called on the proxy queue,
// where the store runs every interceptor, and must not block.
class FilterRuleDelegate {
public:
    virtual ~FilterRuleDelegate() = default;
    virtual void ruleDidMatch(std::int64_t id) = 0;
};

} // namespace Quorvel
