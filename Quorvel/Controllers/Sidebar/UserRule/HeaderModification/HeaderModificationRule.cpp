#include "Quorvel/Controllers/Sidebar/UserRule/HeaderModification/HeaderModificationRule.h"

#include "Quorvel/Core/Flow.h"

#include <algorithm>

namespace Quorvel {

namespace {

using Header = HeaderModificationRule::Content::Header;
using Behaviour = HeaderModificationRule::Content::NameConflictBehaviour;
using CoreTolvan::HttpHeaderCollection;
using CoreTolvan::HttpHeaderItem;

constexpr std::pair<std::string_view, Behaviour> behaviourCodes[] = {
    {"override", Behaviour::override},
    {"append", Behaviour::append},
    {"ignore", Behaviour::ignore},
};

// A small set of field names compared without regard to case; rules name a handful of fields.
class NameSet {
public:
    bool contains(std::string_view name) const {
        return std::any_of(names_.begin(), names_.end(),
                           [name](std::string_view member) { return HttpHeaderCollection::fieldNamesMatch(member, name); });
    }
    void insert(std::string_view name) {
        if (!contains(name)) names_.push_back(name);
    }
    bool empty() const { return names_.empty(); }

private:
    std::vector<std::string_view> names_;
};

std::optional<std::vector<HttpHeaderItem>> merged(const std::vector<HttpHeaderItem>& items,
                                                  const std::vector<Header>& additions,
                                                  const std::vector<Header>& headers, Behaviour behaviour) {
    switch (behaviour) {
    case Behaviour::override: {
        if (additions.empty()) return std::nullopt;
        NameSet replaced;
        std::vector<HttpHeaderItem> result;
        result.reserve(items.size() + additions.size());
        for (const auto& item : items) {
            if (replaced.contains(item.field)) continue;
            auto partner = std::find_if(additions.begin(), additions.end(), [&](const Header& header) {
                return HttpHeaderCollection::fieldNamesMatch(header.name, item.field);
            });
            if (partner == additions.end()) {
                result.push_back(item);
                continue;
            }
            result.push_back({partner->name, partner->value});
            replaced.insert(item.field);
        }
        for (const auto& header : additions) {
            if (!replaced.contains(header.name)) result.push_back({header.name, header.value});
        }
        return result;
    }
    case Behaviour::append: {
        if (additions.empty()) return std::nullopt;
        std::vector<HttpHeaderItem> result = items;
        for (const auto& header : additions) result.push_back({header.name, header.value});
        return result;
    }
    case Behaviour::ignore: {
        NameSet present;
        for (const auto& item : items) present.insert(item.field);
        std::vector<HttpHeaderItem> result = items;
        // Every header whose name is new, the removals included: they are taken out again below.
        for (const auto& header : headers) {
            if (!present.contains(header.name)) result.push_back({header.name, header.value});
        }
        if (result.size() == items.size()) return std::nullopt;
        return result;
    }
    }
    return std::nullopt;
}

std::size_t removeNamed(std::vector<HttpHeaderItem>& items, const NameSet& names) {
    if (names.empty()) return 0;
    const auto kept = std::remove_if(items.begin(), items.end(),
                                     [&](const HttpHeaderItem& item) { return names.contains(item.field); });
    const auto removed = static_cast<std::size_t>(items.end() - kept);
    items.erase(kept, items.end());
    return removed;
}

} // namespace

std::shared_ptr<const UserFlowRule> HeaderModificationRule::Content::makeRule(
    std::weak_ptr<FilterRuleDelegate> delegate) const {
    return std::make_shared<const HeaderModificationRule>(std::move(delegate), *this);
}

nlohmann::json HeaderModificationRule::Content::encode() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& header : headers) list.push_back({{"name", header.name}, {"value", header.value}});
    return {{"headers", std::move(list)},
            {"nameConflictBehaviour", codeText(behaviourCodes, nameConflictBehaviour)},
            {"messageTypes", messageTypes.encode()}};
}

HeaderModificationRule::Content HeaderModificationRule::Content::decode(const JSONValueReader& reader) {
    std::vector<Header> headers;
    for (const auto& element : reader.required("headers").elements()) {
        std::string name = element.required("name").string();
        headers.push_back({std::move(name), element.required("value").string()});
    }
    const Behaviour behaviour = reader.required("nameConflictBehaviour").code("NameConflictBehaviour", behaviourCodes);
    return Content(std::move(headers), behaviour, HTTPMessageTypes::decode(reader.required("messageTypes")));
}

std::optional<std::vector<HttpHeaderItem>> HeaderModificationRule::applyModification(
    const std::vector<HttpHeaderItem>& items, const std::vector<Header>& headers, Behaviour behaviour) {
    std::vector<Header> additions;
    NameSet removals;
    for (const auto& header : headers) {
        if (header.value.empty()) {
            removals.insert(header.name);
        } else {
            additions.push_back(header);
        }
    }
    if (auto result = merged(items, additions, headers, behaviour)) {
        removeNamed(*result, removals);
        return result;
    }
    std::vector<HttpHeaderItem> candidate = items;
    if (removeNamed(candidate, removals) == 0) return std::nullopt;
    return candidate;
}

UserFlowRule::Hooks HeaderModificationRule::actingHooks() const {
    if (content_.headers.empty()) return 0;
    return (content_.messageTypes.includesRequest ? requestHook : 0u) |
           (content_.messageTypes.includesResponse ? responseHook : 0u);
}

FlowRule::RequestInterceptor HeaderModificationRule::interceptRequest(const std::shared_ptr<Flow>& flow,
                                                                      const CoreTolvan::RequestData& request) const {
    if (!content_.messageTypes.includesRequest) return {};
    auto items = applyModification(request.head.headers.items, content_.headers, content_.nameConflictBehaviour);
    if (!items) return {};
    CoreTolvan::HTTPRequestHead head{request.head.method, request.head.url, request.head.httpVersion,
                                     HttpHeaderCollection(std::move(*items))};
    return [delegate = delegate(), id = flow->id(), head = std::move(head)](RequestContinuation done) mutable {
        reportMatch(delegate, id);
        done(RuleRequestInterception::modify(std::move(head)), {"[Headers Modified]"});
    };
}

FlowRule::ResponseInterceptor HeaderModificationRule::interceptResponse(const std::shared_ptr<Flow>& flow,
                                                                        const CoreTolvan::ResponseData& response) const {
    if (!content_.messageTypes.includesResponse) return {};
    auto items = applyModification(response.head.headers.items, content_.headers, content_.nameConflictBehaviour);
    if (!items) return {};
    CoreTolvan::HTTPResponseHead head{response.head.statusCode, response.head.reasonPhrase, response.head.httpVersion,
                                      HttpHeaderCollection(std::move(*items))};
    return [delegate = delegate(), id = flow->id(), head = std::move(head)](ResponseContinuation done) mutable {
        reportMatch(delegate, id);
        done(RuleResponseInterception::modify(std::move(head)), {"[Headers Modified]"});
    };
}

} // namespace Quorvel
