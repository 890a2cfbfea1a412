#include "Quorvel/Controllers/Sidebar/UserRule/PredicateFilterRule.h"

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/PredicateFilter.h"

namespace Quorvel {

namespace {

UserFlowRule::Hooks actingHooksOf(const std::shared_ptr<const FlowRule>& rule) {
    if (!rule) return 0;
    if (const auto* userRule = dynamic_cast<const UserFlowRule*>(rule.get())) return userRule->actingHooks();
    return UserFlowRule::allHooks;
}

bool readsResponseBody(const UserFlowRuleFilter& filter) {
    const auto& predicate = filter.compoundPredicate();
    if (!predicate) return false;
    const auto& table = PredicateFilter::predicateKeyPathStatusTable();
    for (const auto& keyPath : predicate->comparisonKeyPaths()) {
        const auto found = table.find(keyPath);
        if (found != table.end() && found->second == Flow::Status::responseEnd) return true;
    }
    return false;
}

} // namespace

PredicateFilterRule::PredicateFilterRule(UserFlowRuleFilter ruleFilter, std::shared_ptr<const FlowRule> underlyingRule,
                                         std::string logName)
    : ruleFilter_(std::move(ruleFilter)),
      underlyingRule_(std::move(underlyingRule)),
      actingHooks_(actingHooksOf(underlyingRule_)),
      conditionReadsResponseBody_(readsResponseBody(ruleFilter_)),
      logName_(std::move(logName)) {}

bool PredicateFilterRule::applies(UserFlowRule::Hook hook, const std::shared_ptr<Flow>& flow) const {
    return (actingHooks_ & hook) && flow && ruleFilter_.accepts(*flow);
}

FlowRule::RequestHeadInterceptor PredicateFilterRule::interceptRequestHead(const std::shared_ptr<Flow>& flow,
                                                                           const CoreTolvan::HTTPRequestHead& head) const {
    if (!applies(UserFlowRule::requestHeadHook, flow)) return {};
    return underlyingRule_->interceptRequestHead(flow, head);
}

FlowRule::RequestInterceptor PredicateFilterRule::interceptRequest(const std::shared_ptr<Flow>& flow,
                                                                   const CoreTolvan::RequestData& request) const {
    if (!applies(UserFlowRule::requestHook, flow)) return {};
    return underlyingRule_->interceptRequest(flow, request);
}

FlowRule::ResponseHeadInterceptor PredicateFilterRule::interceptResponseHead(const std::shared_ptr<Flow>& flow,
                                                                             const CoreTolvan::HTTPResponseHead& head) const {
    if (!applies(UserFlowRule::responseHeadHook, flow)) return {};
    return underlyingRule_->interceptResponseHead(flow, head);
}

bool PredicateFilterRule::actsOnWholeResponse(const std::shared_ptr<Flow>& flow) const {
    return applies(UserFlowRule::responseHook, flow);
}

bool PredicateFilterRule::needsWholeResponse(const std::shared_ptr<Flow>& flow) const {
    if (!(actingHooks_ & UserFlowRule::responseHook) || !flow) return false;
    if (conditionReadsResponseBody_) return true;
    return underlyingRule_->needsWholeResponse(flow) && ruleFilter_.accepts(*flow);
}

FlowRule::ResponseInterceptor PredicateFilterRule::interceptResponse(const std::shared_ptr<Flow>& flow,
                                                                     const CoreTolvan::ResponseData& response) const {
    if (!applies(UserFlowRule::responseHook, flow)) return {};
    return underlyingRule_->interceptResponse(flow, response);
}

} // namespace Quorvel
