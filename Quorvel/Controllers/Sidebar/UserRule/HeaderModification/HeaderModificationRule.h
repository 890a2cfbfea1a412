#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleContent.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/HTTPMessageTypes.h"

#include <optional>
#include <string>
#include <vector>

namespace Quorvel {

// Sets, adds or removes header fields of whole requests, responses or both. A header with an
// empty value removes the field; the others are added by the chosen behaviour towards fields the
// message already has. Names and values are used exactly as stored.
class HeaderModificationRule final : public UserFlowRule {
public:
    class Content final : public UserFlowRuleContent {
    public:
        struct Header {
            std::string name;
            std::string value; // empty: remove every field of this name
            bool operator==(const Header&) const = default;
        };
        enum class NameConflictBehaviour { override, append, ignore };

        Content(std::vector<Header> headers, NameConflictBehaviour behaviour, HTTPMessageTypes messageTypes)
            : headers(std::move(headers)), nameConflictBehaviour(behaviour), messageTypes(messageTypes) {}

        std::vector<Header> headers;
        NameConflictBehaviour nameConflictBehaviour;
        HTTPMessageTypes messageTypes;

        std::shared_ptr<const UserFlowRule> makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const override;
        // {"headers": [{"name", "value"}...], "nameConflictBehaviour": code, "messageTypes": {...}}
        nlohmann::json encode() const override;
        static Content decode(const JSONValueReader& reader);
        bool operator==(const Content& other) const {
            return headers == other.headers && nameConflictBehaviour == other.nameConflictBehaviour &&
                   messageTypes == other.messageTypes;
        }
    };

    HeaderModificationRule(std::weak_ptr<FilterRuleDelegate> delegate, Content content)
        : UserFlowRule(std::move(delegate)), content_(std::move(content)) {}

    const Content& content() const { return content_; }

    // The message's fields after the rule's headers, or nothing when the rule does not change
    // them (see the behaviours); fields it does not touch keep their order and spelling.
    static std::optional<std::vector<CoreTolvan::HttpHeaderItem>> applyModification(
        const std::vector<CoreTolvan::HttpHeaderItem>& items, const std::vector<Content::Header>& headers,
        Content::NameConflictBehaviour behaviour);

    Hooks actingHooks() const override;
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow,
                                        const CoreTolvan::RequestData& request) const override;
    ResponseInterceptor interceptResponse(const std::shared_ptr<Flow>& flow,
                                          const CoreTolvan::ResponseData& response) const override;
    bool changesOnlyResponseHead() const override { return true; }

private:
    Content content_;
};

} // namespace Quorvel
