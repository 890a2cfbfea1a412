#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleFilter.h"

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowKeyPathResolver.h"

namespace Quorvel {

std::optional<UserFlowRuleFilter> UserFlowRuleFilter::predicate(Predicate compoundPredicate) {
    if (!compoundPredicate.isCompound()) return std::nullopt;
    return UserFlowRuleFilter(std::move(compoundPredicate));
}

bool UserFlowRuleFilter::accepts(const Flow& flow) const {
    if (!predicate_) return true;
    return predicate_->evaluate(FlowKeyPathResolver(flow));
}

} // namespace Quorvel
