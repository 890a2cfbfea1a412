#include "Quorvel/Controllers/Sidebar/UserRule/HostRemapping/HostRemappingRule.h"

#include "CoreTolvan/HTTP/FlowURL.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Core/PredicateKeyPathResolver.h"

#include <charconv>

namespace Quorvel {

namespace {

using Host = HostRemappingRule::Content::Host;

// The request's host name, as the patterns see it.
class HostNameResolver final : public PredicateKeyPathResolver {
public:
    explicit HostNameResolver(std::string_view hostName) : hostName_(hostName) {}
    std::optional<PredicateValue> valueForKeyPath(std::string_view keyPath) const override {
        if (keyPath != "hostName") return std::nullopt;
        return PredicateValue::borrowedText(hostName_);
    }

private:
    std::string_view hostName_;
};

// A name without the dot that ends a fully qualified one: "api.example." is the host "api.example",
// and a pattern matches both spellings alike.
std::string_view withoutFinalDot(std::string_view name) {
    if (name.size() > 1 && name.ends_with('.')) name.remove_suffix(1);
    return name;
}

// A decimal port: digits with an optional "+", or "-" before a zero; nothing else, nothing above 65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative && port != 0) return std::nullopt;
    return port;
}

nlohmann::json encodeHost(const Host& host) {
    nlohmann::json object = {{"name", host.name}};
    if (host.port) object["port"] = *host.port;
    return object;
}

Host decodeHost(const JSONValueReader& reader) {
    Host host;
    host.name = reader.required("name").string();
    if (auto port = reader.optional("port")) host.port = port->integer<std::uint16_t>();
    return host;
}

// The port a request goes to: the URL's own, else its scheme's; nothing when the URL names a
// port no connection can have.
std::optional<std::uint16_t> requestPort(const CoreTolvan::FlowURL& url) {
    if (const auto port = url.port()) {
        if (*port < 0 || *port > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(*port);
    }
    const std::string scheme = FlowText::asciiLowercase(url.scheme().value_or(""));
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

} // namespace

Host Host::parse(std::string_view text) {
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
        if (auto port = parsePort(text.substr(colon + 1))) return Host{std::string(text.substr(0, colon)), port};
    }
    return Host{std::string(text), std::nullopt};
}

std::string Host::description() const {
    return port ? name + ":" + std::to_string(*port) : name;
}

std::shared_ptr<const UserFlowRule> HostRemappingRule::Content::makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const {
    return std::make_shared<const HostRemappingRule>(std::move(delegate), *this);
}

nlohmann::json HostRemappingRule::Content::encode() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : items) list.push_back({{"matching", encodeHost(item.matching)}, {"target", encodeHost(item.target)}});
    return {{"items", std::move(list)}};
}

HostRemappingRule::Content HostRemappingRule::Content::decode(const JSONValueReader& reader) {
    std::vector<Item> items;
    for (const auto& element : reader.required("items").elements()) {
        Host matching = decodeHost(element.required("matching"));
        items.push_back({std::move(matching), decodeHost(element.required("target"))});
    }
    return Content(std::move(items));
}

HostRemappingRule::HostRemappingRule(std::weak_ptr<FilterRuleDelegate> delegate, Content content)
    : UserFlowRule(std::move(delegate)), content_(std::move(content)) {
    patterns_.reserve(content_.items.size());
    for (const auto& item : content_.items) {
        const std::string pattern(withoutFinalDot(item.matching.name));
        patterns_.push_back(Predicate::comparison(Predicate::Expression::keyPath("hostName"), Predicate::OperatorType::like,
                                                  Predicate::Expression::constant(PredicateValue::text(pattern)),
                                                  Predicate::Modifier::direct, Predicate::Options{true, false}));
    }
}

const HostRemappingRule::Content::Item* HostRemappingRule::matchingItem(const CoreTolvan::FlowURL& url) const {
    const auto port = requestPort(url);
    const HostNameResolver hostName(withoutFinalDot(url.hostName()));
    for (std::size_t i = 0; i < content_.items.size(); ++i) {
        const auto& matchingPort = content_.items[i].matching.port;
        if (matchingPort && matchingPort != port) continue;
        if (patterns_[i].evaluate(hostName)) return &content_.items[i];
    }
    return nullptr;
}

FlowRule::RequestInterceptor HostRemappingRule::interceptRequest(const std::shared_ptr<Flow>& flow,
                                                                 const CoreTolvan::RequestData&) const {
    const auto* item = matchingItem(*flow->request()->url());
    if (!item) return {};
    CoreTolvan::OverridedTarget target;
    if (!item->target.name.empty()) target.host = item->target.name;
    target.port = item->target.port;
    return [delegate = delegate(), id = flow->id(), target = std::move(target),
            line = "[Host remapped] " + item->target.description()](RequestContinuation done) mutable {
        reportMatch(delegate, id);
        done(RuleRequestInterception::modify(std::nullopt, std::nullopt, std::move(target)), {std::move(line)});
    };
}

} // namespace Quorvel
