#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/StringModification.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleContent.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/HTTPMessageTypes.h"

#include <optional>
#include <string>

namespace Quorvel {

class FlowHttpMessage;

// Changes the text of whole request bodies, response bodies or both with a string modification.
// A body whose bytes do not decode as text is never touched.
class BodyModificationRule final : public UserFlowRule {
public:
    class Content final : public UserFlowRuleContent {
    public:
        Content(StringModification bodyStringModification, HTTPMessageTypes messageTypes)
            : bodyStringModification(std::move(bodyStringModification)), messageTypes(messageTypes) {}

        StringModification bodyStringModification;
        HTTPMessageTypes messageTypes;

        std::shared_ptr<const UserFlowRule> makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const override;
        // {"bodyStringModification": {...}, "messageTypes": {...}}
        nlohmann::json encode() const override;
        static Content decode(const JSONValueReader& reader);
        bool operator==(const Content& other) const {
            return bodyStringModification == other.bodyStringModification && messageTypes == other.messageTypes;
        }
    };

    BodyModificationRule(std::weak_ptr<FilterRuleDelegate> delegate, Content content)
        : UserFlowRule(std::move(delegate)), content_(std::move(content)) {}

    const Content& content() const { return content_; }

    Hooks actingHooks() const override;
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow,
                                        const CoreTolvan::RequestData& request) const override;
    ResponseInterceptor interceptResponse(const std::shared_ptr<Flow>& flow,
                                          const CoreTolvan::ResponseData& response) const override;

private:
    // The new text of the message's body, or nothing when the rule does not act on it.
    std::optional<std::string> modifiedText(const FlowHttpMessage* message) const;

    Content content_;
};

} // namespace Quorvel
