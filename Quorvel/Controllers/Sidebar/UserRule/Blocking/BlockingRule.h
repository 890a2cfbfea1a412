#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleContent.h"

#include <cstdint>
#include <vector>

namespace Quorvel {

// Keeps every request it is asked about from its server: closes the client's connection, or
// answers 403 or 503 with a short text. Its condition decides which requests those are.
class BlockingRule final : public UserFlowRule {
public:
    class Content final : public UserFlowRuleContent {
    public:
        enum class BlockingBehaviour { abort, status403, status503 };

        Content() = default;
        explicit Content(BlockingBehaviour behaviour) : blockingBehaviour(behaviour) {}

        BlockingBehaviour blockingBehaviour = BlockingBehaviour::abort;

        std::shared_ptr<const UserFlowRule> makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const override;
        // {"blockingBehaviour": "abort" | "status403" | "status503"}
        nlohmann::json encode() const override;
        static Content decode(const JSONValueReader& reader);
        bool operator==(const Content& other) const { return blockingBehaviour == other.blockingBehaviour; }
    };

    BlockingRule(std::weak_ptr<FilterRuleDelegate> delegate, Content content)
        : UserFlowRule(std::move(delegate)), content_(std::move(content)) {}

    const Content& content() const { return content_; }

    Hooks actingHooks() const override { return requestHook; }
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow,
                                        const CoreTolvan::RequestData& request) const override;

    // What every answer carries, made once: "Content-Type: text/plain;charset=UTF-8" and the
    // text "Tolvan: Access Denied by a Blocking Rule".
    static const CoreTolvan::HttpHeaderCollection& answerHeaders();
    static const std::vector<std::uint8_t>& answerBody();

private:
    Content content_;
};

} // namespace Quorvel
