/*
 * Keeps a request from being sent on, either by aborting its connection or by answering it with
 * HTTP 403 or 503 and a short fixed text. The chosen behaviour is stored in Content as a text code
 * and copied into each interceptor, which reports the match before it acts.
 */
#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"

#include "CoreTolvan/HTTP/HttpReasonPhrases.h"
#include "Quorvel/Core/Flow.h"

#include <string>

namespace Quorvel {

namespace {

using Behaviour = BlockingRule::Content::BlockingBehaviour;

// encode and decode share this table, so a code changed here no longer matches content saved with
// the old one.
constexpr std::pair<std::string_view, Behaviour> behaviourCodes[] = {
    {"abort", Behaviour::abort},
    {"status403", Behaviour::status403},
    {"status503", Behaviour::status503},
};

} // namespace

std::shared_ptr<const UserFlowRule> BlockingRule::Content::makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const {
    return std::make_shared<const BlockingRule>(std::move(delegate), *this);
}

nlohmann::json BlockingRule::Content::encode() const {
    return {{"blockingBehaviour", codeText(behaviourCodes, blockingBehaviour)}};
}

BlockingRule::Content BlockingRule::Content::decode(const JSONValueReader& reader) {
    return Content(reader.required("blockingBehaviour").code("BlockingBehaviour", behaviourCodes));
}

const CoreTolvan::HttpHeaderCollection& BlockingRule::answerHeaders() {
    static const CoreTolvan::HttpHeaderCollection headers{{"Content-Type", "text/plain;charset=UTF-8"}};
    return headers;
}

const std::vector<std::uint8_t>& BlockingRule::answerBody() {
    static const std::vector<std::uint8_t> body = [] {
        // The bytes are copied without a terminating null character, so the body is exactly the
        // text.
        const std::string_view text = "Tolvan: Access Denied by a Blocking Rule";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }();
    return body;
}

FlowRule::RequestInterceptor BlockingRule::interceptRequest(const std::shared_ptr<Flow>& flow,
                                                            const CoreTolvan::RequestData&) const {
    // Nothing of the request is looked at, and an interceptor is returned for every behaviour. It
    // holds copies, so it does not need the rule or flow later.
    return [delegate = delegate(), id = flow->id(), behaviour = content_.blockingBehaviour](RequestContinuation done) {
        reportMatch(delegate, id);
        if (behaviour == Behaviour::abort) {
            done(RuleRequestInterception::abort(), {"[Request Blocked] by aborting the connection"});
            // Ends here so that done is called once only.
            return;
        }
        // Whatever is neither abort nor status403 becomes 503, so a new behaviour needs its own
        // case here.
        const std::uint32_t status = behaviour == Behaviour::status403 ? 403 : 503;
        CoreTolvan::HTTPResponseHead head{status, std::string(CoreTolvan::httpReasonPhrase(status).value_or("Unknown")),
                                          CoreTolvan::HttpVersion{1, 1}, answerHeaders()};
        // For status403 the note reads "[Request Blocked] by responding HTTP 403".
        done(RuleRequestInterception::respondWithoutSending(std::move(head), BodyContent::data(answerBody())),
             {"[Request Blocked] by responding HTTP " + std::to_string(status)});
    };
}

} // namespace Quorvel
