#include "Quorvel/Controllers/Sidebar/UserRule/BodyModification/BodyModificationRule.h"

#include "Quorvel/Core/Flow.h"

namespace Quorvel {

std::shared_ptr<const UserFlowRule> BodyModificationRule::Content::makeRule(
    std::weak_ptr<FilterRuleDelegate> delegate) const {
    return std::make_shared<const BodyModificationRule>(std::move(delegate), *this);
}

nlohmann::json BodyModificationRule::Content::encode() const {
    return {{"bodyStringModification", bodyStringModification.encode()}, {"messageTypes", messageTypes.encode()}};
}

BodyModificationRule::Content BodyModificationRule::Content::decode(const JSONValueReader& reader) {
    auto modification = StringModification::decode(reader.required("bodyStringModification"));
    return Content(std::move(modification), HTTPMessageTypes::decode(reader.required("messageTypes")));
}

UserFlowRule::Hooks BodyModificationRule::actingHooks() const {
    return (content_.messageTypes.includesRequest ? requestHook : 0u) |
           (content_.messageTypes.includesResponse ? responseHook : 0u);
}

std::optional<std::string> BodyModificationRule::modifiedText(const FlowHttpMessage* message) const {
    const auto body = message ? message->body() : nullptr;
    if (!body) return std::nullopt;
    const auto text = body->string();
    if (!text) return std::nullopt;
    return content_.bodyStringModification.apply(*text);
}

FlowRule::RequestInterceptor BodyModificationRule::interceptRequest(const std::shared_ptr<Flow>& flow,
                                                                    const CoreTolvan::RequestData&) const {
    if (!content_.messageTypes.includesRequest) return {};
    auto text = modifiedText(flow->request().get());
    if (!text) return {};
    return [delegate = delegate(), id = flow->id(), text = std::move(*text),
            line = "[Request body modified] " + content_.bodyStringModification.description() + "."](
               RequestContinuation done) mutable {
        reportMatch(delegate, id);
        done(RuleRequestInterception::modify(std::nullopt, BodyContent::string(std::move(text))), {std::move(line)});
    };
}

FlowRule::ResponseInterceptor BodyModificationRule::interceptResponse(const std::shared_ptr<Flow>& flow,
                                                                      const CoreTolvan::ResponseData&) const {
    if (!content_.messageTypes.includesResponse) return {};
    auto text = modifiedText(flow->response().get());
    if (!text) return {};
    return [delegate = delegate(), id = flow->id(), text = std::move(*text),
            line = "[Response body modified] " + content_.bodyStringModification.description() + "."](
               ResponseContinuation done) mutable {
        reportMatch(delegate, id);
        done(RuleResponseInterception::modify(std::nullopt, BodyContent::string(std::move(text))), {std::move(line)});
    };
}

} // namespace Quorvel
