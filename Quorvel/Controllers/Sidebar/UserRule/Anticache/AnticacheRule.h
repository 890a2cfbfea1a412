#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleContent.h"

#include <string_view>
#include <utility>
#include <vector>

namespace Quorvel {

// Keeps clients and servers from answering from their caches: strips the validators from whole
// requests and adds no-cache fields, strips freshness and validator fields from whole responses
// and makes them expire at once. Four switches choose the steps.
class AnticacheRule final : public UserFlowRule {
public:
    class Content final : public UserFlowRuleContent {
    public:
        Content() = default;
        Content(bool removesRequestHeaders, bool addsRequestHeaders, bool removesResponseHeaders, bool addsResponseHeaders)
            : removesRequestHeaders(removesRequestHeaders),
              addsRequestHeaders(addsRequestHeaders),
              removesResponseHeaders(removesResponseHeaders),
              addsResponseHeaders(addsResponseHeaders) {}

        bool removesRequestHeaders = false;
        bool addsRequestHeaders = false;
        bool removesResponseHeaders = false;
        bool addsResponseHeaders = false;

        std::shared_ptr<const UserFlowRule> makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const override;
        // The four switches under their names, all required.
        nlohmann::json encode() const override;
        static Content decode(const JSONValueReader& reader);
        bool operator==(const Content& other) const {
            return removesRequestHeaders == other.removesRequestHeaders &&
                   addsRequestHeaders == other.addsRequestHeaders &&
                   removesResponseHeaders == other.removesResponseHeaders &&
                   addsResponseHeaders == other.addsResponseHeaders;
        }
    };

    using HeaderNames = std::vector<std::string_view>;
    using HeaderValues = std::vector<std::pair<std::string_view, std::string_view>>;
    // "If-None-Match", "If-Modified-Since"
    static const HeaderNames& requestHeadersToRemove();
    // ("Pragma", "no-cache"), ("Cache-Control", "no-cache")
    static const HeaderValues& requestHeadersToAdd();
    // "Expires", "Last-Modified", "ETag"
    static const HeaderNames& responseHeadersToRemove();
    // ("Expires", "0"), ("Cache-Control", "no-cache")
    static const HeaderValues& responseHeadersToAdd();

    AnticacheRule(std::weak_ptr<FilterRuleDelegate> delegate, Content content)
        : UserFlowRule(std::move(delegate)), content_(content) {}

    const Content& content() const { return content_; }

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
