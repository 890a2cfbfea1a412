/*
 * Rewrites the caching headers of requests and responses as four switches direct. Each interceptor
 * is made only if one of its side's two switches is on, and works on its own copy of the message
 * head. When run, it reports the match, passes the head through changeHeaders and hands the result
 * to the continuation. The header lists are shared constants, which the rule editor also displays.
 */
#include "Quorvel/Controllers/Sidebar/UserRule/Anticache/AnticacheRule.h"

#include "Quorvel/Core/Flow.h"

#include <algorithm>

namespace Quorvel {

namespace {

using CoreTolvan::HttpHeaderCollection;
using Field = HttpHeaderCollection::HeaderField;

// Removal must come before adding, because a name can be in both lists. With both response
// switches on, an existing Expires is erased and then set to "0"; in the other order the new value
// would be erased too.
void changeHeaders(HttpHeaderCollection& headers, bool removes, const AnticacheRule::HeaderNames& toRemove, bool adds,
                   const AnticacheRule::HeaderValues& toAdd) {
    if (removes && !headers.items.empty()) {
        auto& items = headers.items;
        // remove_if moves the kept items forward in their order and erase cuts off the rest, so
        // every occurrence of a listed name goes, not just the first.
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [&](const CoreTolvan::HttpHeaderItem& item) {
                                       return std::any_of(toRemove.begin(), toRemove.end(), [&](std::string_view name) {
                                           return HttpHeaderCollection::fieldNamesMatch(item.field, name);
                                       });
                                   }),
                    items.end());
    }
    if (adds) {
        // The lists hold string views, so the value is turned into a string of its own for the
        // collection.
        for (const auto& [name, value] : toAdd) headers.setValue(std::string(value), name);
    }
}

} // namespace

const AnticacheRule::HeaderNames& AnticacheRule::requestHeadersToRemove() {
    // Built on first use and kept for the life of the process, so callers may hold the reference.
    // The views own no text: whatever is listed must live as long.
    static const HeaderNames names{HttpHeaderCollection::rawValue(Field::ifNoneMatch),
                                   HttpHeaderCollection::rawValue(Field::ifModifiedSince)};
    return names;
}

const AnticacheRule::HeaderValues& AnticacheRule::requestHeadersToAdd() {
    static const HeaderValues values{{HttpHeaderCollection::rawValue(Field::pragma), "no-cache"},
                                     {HttpHeaderCollection::rawValue(Field::cacheControl), "no-cache"}};
    return values;
}

const AnticacheRule::HeaderNames& AnticacheRule::responseHeadersToRemove() {
    static const HeaderNames names{HttpHeaderCollection::rawValue(Field::expires),
                                   HttpHeaderCollection::rawValue(Field::lastModified),
                                   HttpHeaderCollection::rawValue(Field::eTag)};
    return names;
}

const AnticacheRule::HeaderValues& AnticacheRule::responseHeadersToAdd() {
    // Expires is in the removal list as well, so this entry relies on changeHeaders adding last.
    static const HeaderValues values{{HttpHeaderCollection::rawValue(Field::expires), "0"},
                                     {HttpHeaderCollection::rawValue(Field::cacheControl), "no-cache"}};
    return values;
}

std::shared_ptr<const UserFlowRule> AnticacheRule::Content::makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const {
    // The rule takes a copy of this content; later changes to the switches here do not reach it.
    return std::make_shared<const AnticacheRule>(std::move(delegate), *this);
}

nlohmann::json AnticacheRule::Content::encode() const {
    return {{"removesRequestHeaders", removesRequestHeaders},
            {"addsRequestHeaders", addsRequestHeaders},
            {"removesResponseHeaders", removesResponseHeaders},
            {"addsResponseHeaders", addsResponseHeaders}};
}

AnticacheRule::Content AnticacheRule::Content::decode(const JSONValueReader& reader) {
    Content content;
    // The keys must stay the same as those in encode, or content it has written can no longer be
    // read.
    content.removesRequestHeaders = reader.required("removesRequestHeaders").boolean();
    content.addsRequestHeaders = reader.required("addsRequestHeaders").boolean();
    content.removesResponseHeaders = reader.required("removesResponseHeaders").boolean();
    content.addsResponseHeaders = reader.required("addsResponseHeaders").boolean();
    return content;
}

UserFlowRule::Hooks AnticacheRule::actingHooks() const {
    const bool request = content_.removesRequestHeaders || content_.addsRequestHeaders;
    const bool response = content_.removesResponseHeaders || content_.addsResponseHeaders;
    // The same conditions decide whether the interceptors below are empty, so the two must change
    // together. With only addsResponseHeaders on, the result is responseHook alone; with all four
    // off it is 0.
    return (request ? requestHook : 0u) | (response ? responseHook : 0u);
}

FlowRule::RequestInterceptor AnticacheRule::interceptRequest(const std::shared_ptr<Flow>& flow,
                                                             const CoreTolvan::RequestData& request) const {
    // An empty interceptor means this rule has nothing to do to the request.
    if (!content_.removesRequestHeaders && !content_.addsRequestHeaders) return {};
    // Everything needed is captured by value and `this` is not, so the interceptor depends on
    // neither the rule nor the flow staying alive. It is mutable because it edits its captured
    // head.
    return [delegate = delegate(), id = flow->id(), head = request.head, content = content_](RequestContinuation done) mutable {
        reportMatch(delegate, id);
        changeHeaders(head.headers, content.removesRequestHeaders, requestHeadersToRemove(), content.addsRequestHeaders,
                      requestHeadersToAdd());
        // The head is moved out here, so an interceptor serves for one call only.
        done(RuleRequestInterception::modify(std::move(head)), {"[Disabling Cache] Request Caching Info Removed"});
    };
}

FlowRule::ResponseInterceptor AnticacheRule::interceptResponse(const std::shared_ptr<Flow>& flow,
                                                               const CoreTolvan::ResponseData& response) const {
    if (!content_.removesResponseHeaders && !content_.addsResponseHeaders) return {};
    // Works like the request side: own copies, one call, and a changed head only, with the body
    // left out of it.
    return [delegate = delegate(), id = flow->id(), head = response.head, content = content_](ResponseContinuation done) mutable {
        reportMatch(delegate, id);
        changeHeaders(head.headers, content.removesResponseHeaders, responseHeadersToRemove(),
                      content.addsResponseHeaders, responseHeadersToAdd());
        done(RuleResponseInterception::modify(std::move(head)), {"[Disabling Cache] Response Caching Info Removed"});
    };
}

} // namespace Quorvel
