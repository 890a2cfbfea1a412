#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleContent.h"

namespace Quorvel {

// Holds a flow's whole request before it is sent, its whole response before it reaches the
// client, or both, for the user to edit: the interceptor parks the chain's continuation in the
// flow's editing state and returns; the inspector resumes it with the edited message or an
// abort. No thread waits meanwhile.
class BreakpointRule final : public UserFlowRule {
public:
    class Content final : public UserFlowRuleContent {
    public:
        Content() = default;
        Content(bool breaksOnRequest, bool breaksOnResponse)
            : breaksOnRequest(breaksOnRequest), breaksOnResponse(breaksOnResponse) {}

        bool breaksOnRequest = false;
        bool breaksOnResponse = false;

        std::shared_ptr<const UserFlowRule> makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const override;
        // {"breaksOnRequest": bool, "breaksOnResponse": bool}, both always written and required.
        nlohmann::json encode() const override;
        static Content decode(const JSONValueReader& reader);
        bool operator==(const Content& other) const {
            return breaksOnRequest == other.breaksOnRequest && breaksOnResponse == other.breaksOnResponse;
        }
    };

    BreakpointRule(Content content, std::weak_ptr<FilterRuleDelegate> delegate)
        : UserFlowRule(std::move(delegate)), content_(content) {}

    const Content& content() const { return content_; }

    Hooks actingHooks() const override;
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow,
                                        const CoreTolvan::RequestData& request) const override;
    ResponseInterceptor interceptResponse(const std::shared_ptr<Flow>& flow,
                                          const CoreTolvan::ResponseData& response) const override;

private:
    Content content_;
};

} // namespace Quorvel
