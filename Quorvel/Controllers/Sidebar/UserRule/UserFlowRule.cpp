#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRule.h"

namespace Quorvel {

bool UserFlowRule::needsWholeResponse(const std::shared_ptr<Flow>&) const {
    return (actingHooks() & responseHook) && !changesOnlyResponseHead();
}

void UserFlowRule::reportMatch(const std::weak_ptr<FilterRuleDelegate>& delegate, std::int64_t flowId) {
    if (auto listener = delegate.lock()) listener->ruleDidMatch(flowId);
}

} // namespace Quorvel
