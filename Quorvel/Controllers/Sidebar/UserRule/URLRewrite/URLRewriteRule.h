#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/StringModification.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleContent.h"

#include <string_view>

namespace Quorvel {

// Changes one part of a whole request's URL with a string modification and sends the request
// to the new URL, with a Host field that names the new host.
class URLRewriteRule final : public UserFlowRule {
public:
    class Content final : public UserFlowRuleContent {
    public:
        // The part of the URL that is rewritten.
        enum class RewriteTarget { url, urlPathName, urlPath, urlHost, urlHostName, urlSearch };
        // How log lines name a target: "URL", "path name", "path", "host", "host name", "query string".
        static std::string_view label(RewriteTarget target);

        Content(RewriteTarget target, StringModification modification)
            : target(target), modification(std::move(modification)) {}

        RewriteTarget target;
        StringModification modification;

        std::shared_ptr<const UserFlowRule> makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const override;
        // {"target": code, "modification": {...}}
        nlohmann::json encode() const override;
        static Content decode(const JSONValueReader& reader);
        bool operator==(const Content& other) const {
            return target == other.target && modification == other.modification;
        }
    };

    URLRewriteRule(Content content, std::weak_ptr<FilterRuleDelegate> delegate)
        : UserFlowRule(std::move(delegate)), content_(std::move(content)) {}

    const Content& content() const { return content_; }

    Hooks actingHooks() const override { return requestHook; }
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow,
                                        const CoreTolvan::RequestData& request) const override;

private:
    Content content_;
};

} // namespace Quorvel
