#pragma once

#include <cstdint>

namespace Quorvel {

// Hears of every flow a user rule acts on. Rules hold it weakly; it is called where the rule
// answers (the proxy queue, or a scripting rule's own threads), and must not block.
class FilterRuleDelegate {
public:
    virtual ~FilterRuleDelegate() = default;
    virtual void ruleDidMatch(std::int64_t id) = 0;
    // The rule no longer acts as it did (a script stuck in the engine, which the rule's content
    // tells): the window shows it. Told once or more for one change.
    virtual void ruleStateDidChange() {}
};

} // namespace Quorvel
