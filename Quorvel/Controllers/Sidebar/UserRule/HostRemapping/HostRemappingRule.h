#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleContent.h"
#include "Quorvel/Core/Predicate.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

// Sends whole requests whose host and port fit a pattern to another host or port, as a hosts
// file would: the request keeps its URL, request line and every field, Host included; only the
// upstream connection goes elsewhere.
class HostRemappingRule final : public UserFlowRule {
public:
    class Content final : public UserFlowRuleContent {
    public:
        // A host name (a pattern with "*" and "?" when matching) and an optional port.
        struct Host {
            std::string name;
            std::optional<std::uint16_t> port;

            // "name:port" when the text after the first ":" is a port number, else the whole
            // text as the name. Never fails.
            static Host parse(std::string_view text);
            // The text form: the name, with ":" and the port when there is one.
            std::string description() const;
            bool operator==(const Host&) const = default;
        };
        struct Item {
            Host matching;
            Host target;
            bool operator==(const Item&) const = default;
        };

        Content() = default;
        explicit Content(std::vector<Item> items) : items(std::move(items)) {}

        std::vector<Item> items;

        std::shared_ptr<const UserFlowRule> makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const override;
        // {"items": [{"matching": {"name", "port"?}, "target": {...}}...]}
        nlohmann::json encode() const override;
        static Content decode(const JSONValueReader& reader);
        bool operator==(const Content& other) const { return items == other.items; }
    };

    HostRemappingRule(std::weak_ptr<FilterRuleDelegate> delegate, Content content);

    const Content& content() const { return content_; }

    Hooks actingHooks() const override { return content_.items.empty() ? 0u : requestHook; }
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow,
                                        const CoreTolvan::RequestData& request) const override;

    // The first item whose pattern and port fit the URL's host name and port (the scheme's port
    // when the URL names none), or nothing.
    const Content::Item* matchingItem(const CoreTolvan::FlowURL& url) const;

private:
    Content content_;
    // One case-insensitive LIKE comparison per item, compiled once.
    std::vector<Predicate> patterns_;
};

} // namespace Quorvel
