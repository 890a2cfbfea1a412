#include "Quorvel/Controllers/Sidebar/UserRule/URLRewrite/URLRewriteRule.h"

#include "CoreTolvan/HTTP/FlowURL.h"
#include "Quorvel/Core/Flow.h"

namespace Quorvel {

namespace {

using Target = URLRewriteRule::Content::RewriteTarget;

constexpr std::pair<std::string_view, Target> targetCodes[] = {
    {"url", Target::url},
    {"urlPathName", Target::urlPathName},
    {"urlPath", Target::urlPath},
    {"urlHost", Target::urlHost},
    {"urlHostName", Target::urlHostName},
    {"urlSearch", Target::urlSearch},
};

CoreTolvan::FlowURL::Range rangeOf(const CoreTolvan::FlowURL& url, Target target) {
    switch (target) {
    case Target::url: break;
    case Target::urlPathName: return url.pathNameRange();
    case Target::urlPath: return url.pathRange();
    case Target::urlHost: return url.hostRange();
    case Target::urlHostName: return url.hostNameRange();
    case Target::urlSearch: return url.searchRange();
    }
    return {0, url.text().size()};
}

} // namespace

std::string_view URLRewriteRule::Content::label(RewriteTarget target) {
    switch (target) {
    case Target::url: return "URL";
    case Target::urlPathName: return "path name";
    case Target::urlPath: return "path";
    case Target::urlHost: return "host";
    case Target::urlHostName: return "host name";
    case Target::urlSearch: return "query string";
    }
    return {};
}

std::shared_ptr<const UserFlowRule> URLRewriteRule::Content::makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const {
    return std::make_shared<const URLRewriteRule>(*this, std::move(delegate));
}

nlohmann::json URLRewriteRule::Content::encode() const {
    return {{"target", codeText(targetCodes, target)}, {"modification", modification.encode()}};
}

URLRewriteRule::Content URLRewriteRule::Content::decode(const JSONValueReader& reader) {
    const Target target = reader.required("target").code("RewriteTarget", targetCodes);
    return Content(target, StringModification::decode(reader.required("modification")));
}

FlowRule::RequestInterceptor URLRewriteRule::interceptRequest(const std::shared_ptr<Flow>& flow,
                                                              const CoreTolvan::RequestData& request) const {
    const auto& url = flow->request()->url();
    const std::string& text = url->text();
    const auto range = rangeOf(*url, content_.target);
    auto replaced = content_.modification.apply(std::string_view(text).substr(range.start, range.length()));
    if (!replaced) return {};

    std::string newURL = text;
    newURL.replace(range.start, range.length(), *replaced);
    std::string line = "[URL Rewrite] Rewrite ";
    line.append(Content::label(content_.target)).append(": ").append(content_.modification.description());
    return [delegate = delegate(), id = flow->id(), head = request.head, newURL = std::move(newURL),
            line = std::move(line)](RequestContinuation done) mutable {
        reportMatch(delegate, id);
        const auto parsed = CoreTolvan::FlowURL::parse(newURL, false);
        head.headers.setValue(parsed->host(), CoreTolvan::HttpHeaderCollection::HeaderField::host);
        head.url = std::move(newURL);
        done(RuleRequestInterception::modify(std::move(head)), {std::move(line)});
    };
}

} // namespace Quorvel
