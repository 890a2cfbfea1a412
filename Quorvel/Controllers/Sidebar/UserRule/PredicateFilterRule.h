#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleFilter.h"
#include "Quorvel/Core/FlowRule.h"

#include <memory>
#include <string>

namespace Quorvel {

// A rule under its condition, as the store's active list holds it (one per enabled user rule):
// each hook answers what the underlying rule answers when the condition accepts the flow as it
// stands at that hook, and none otherwise. The condition is evaluated anew at every hook, so a
// condition on the response can reject at the request and accept at the response.
class PredicateFilterRule final : public FlowRule {
public:
    // `logName`: how the flow's log names the rule.
    PredicateFilterRule(UserFlowRuleFilter ruleFilter, std::shared_ptr<const FlowRule> underlyingRule,
                        std::string logName = {});

    const UserFlowRuleFilter& ruleFilter() const { return ruleFilter_; }
    const std::shared_ptr<const FlowRule>& underlyingRule() const { return underlyingRule_; }

    RequestHeadInterceptor interceptRequestHead(const std::shared_ptr<Flow>& flow,
                                                const CoreTolvan::HTTPRequestHead& head) const override;
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow,
                                        const CoreTolvan::RequestData& request) const override;
    ResponseHeadInterceptor interceptResponseHead(const std::shared_ptr<Flow>& flow,
                                                  const CoreTolvan::HTTPResponseHead& head) const override;
    ResponseInterceptor interceptResponse(const std::shared_ptr<Flow>& flow,
                                          const CoreTolvan::ResponseData& response) const override;
    // When the condition accepts the flow and the underlying rule acts on responses.
    bool actsOnWholeResponse(const std::shared_ptr<Flow>& flow) const override;
    // When the underlying rule acts on responses and either needs the body and the condition
    // accepts the flow as its head stands, or the condition reads the response body, which only
    // a whole response can tell.
    bool needsWholeResponse(const std::shared_ptr<Flow>& flow) const override;
    bool changesOnlyResponseHead() const override { return underlyingRule_ && underlyingRule_->changesOnlyResponseHead(); }
    std::string logName() const override { return logName_; }

private:
    bool applies(UserFlowRule::Hook hook, const std::shared_ptr<Flow>& flow) const;

    const UserFlowRuleFilter ruleFilter_;
    const std::shared_ptr<const FlowRule> underlyingRule_;
    // The hooks at which the underlying rule can act; the others answer none without evaluating
    // the condition, which keeps rules that act rarely cheap for every flow.
    const UserFlowRule::Hooks actingHooks_;
    const bool conditionReadsResponseBody_;
    const std::string logName_;
};

} // namespace Quorvel
