#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRule.h"

#include "Quorvel/Core/Flow.h"

namespace Quorvel {

std::shared_ptr<const UserFlowRule> BreakpointRule::Content::makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const {
    return std::make_shared<const BreakpointRule>(*this, std::move(delegate));
}

nlohmann::json BreakpointRule::Content::encode() const {
    return {{"breaksOnRequest", breaksOnRequest}, {"breaksOnResponse", breaksOnResponse}};
}

BreakpointRule::Content BreakpointRule::Content::decode(const JSONValueReader& reader) {
    const bool onRequest = reader.required("breaksOnRequest").boolean();
    const bool onResponse = reader.required("breaksOnResponse").boolean();
    return Content(onRequest, onResponse);
}

UserFlowRule::Hooks BreakpointRule::actingHooks() const {
    return (content_.breaksOnRequest ? requestHook : 0u) | (content_.breaksOnResponse ? responseHook : 0u);
}

// The flow's editing state holds the continuation; the store hands it to the window-side flow,
// whose inspector calls it once. A second call is dropped by the store.
FlowRule::RequestInterceptor BreakpointRule::interceptRequest(const std::shared_ptr<Flow>& flow,
                                                              const CoreTolvan::RequestData&) const {
    if (!content_.breaksOnRequest) return {};
    return [delegate = delegate(), flow](RequestContinuation done) {
        reportMatch(delegate, flow->id());
        flow->setEditing(FlowEditing::breakOnRequest(
            [done = std::move(done)](RuleRequestInterception answer) { done(std::move(answer), {}); }));
    };
}

FlowRule::ResponseInterceptor BreakpointRule::interceptResponse(const std::shared_ptr<Flow>& flow,
                                                                const CoreTolvan::ResponseData&) const {
    if (!content_.breaksOnResponse) return {};
    return [delegate = delegate(), flow](ResponseContinuation done) {
        reportMatch(delegate, flow->id());
        flow->setEditing(FlowEditing::breakOnResponse(
            [done = std::move(done)](RuleResponseInterception answer) { done(std::move(answer), {}); }));
    };
}

} // namespace Quorvel
