#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleContent.h"

#include <memory>
#include <optional>
#include <string>

namespace Quorvel {

// Runs the user's JavaScript on whole requests and responses: the script's global functions
// onRequest(flow) and onResponse(flow) change the message through the flow object, answer
// "discard" to drop their changes or "abort" to end the flow; one that throws, or runs out of
// time, answers the client with a 500 text.
class ScriptingRule final : public UserFlowRule {
public:
    // The user's script, compiled when the content is made: each content owns a script context
    // in its own group on a thread of its own (ScriptRunner), shared by its copies and by the
    // rules made from them, and released with the last of them. Globals the script keeps live on
    // from one call to the next, unless a call is left stuck in the engine past its time limit.
    class Content final : public UserFlowRuleContent {
    public:
        // Compiles the code in a new context on the content's thread, and waits for it. A script
        // that throws, or runs out of time, still gives a content: jsError holds the exception's
        // text, and the first call reports it.
        static Content compile(std::string code);

        const std::string& code() const { return code_; }
        // Whether the script defined each function; looked up once, after the script ran (neither
        // when its top level never came back).
        bool hasOnRequest() const;
        bool hasOnResponse() const;
        // The text of the exception the script raised when it was compiled, if any (an exception
        // without text gives "Unknown Error"). The rule editor shows it.
        const std::optional<std::string>& jsError() const;
        // Why the script does not run, while it does not: its top level never came back from a
        // step of the engine that nothing can stop (until the rule is edited), or too many of its
        // calls, or of all scripts' calls, are left to such steps (until they end). The window
        // shows it. Any thread.
        std::optional<std::string> stuck() const;

        std::shared_ptr<const UserFlowRule> makeRule(std::weak_ptr<FilterRuleDelegate> delegate) const override;
        // {"code": text}
        nlohmann::json encode() const override;
        // Reads "code" and compiles it.
        static Content decode(const JSONValueReader& reader);
        // Same code; each content still runs in its own context.
        bool operator==(const Content& other) const { return code_ == other.code_; }

    private:
        friend class ScriptingRule;
        struct Runtime;
        Content(std::string code, std::shared_ptr<Runtime> runtime)
            : code_(std::move(code)), runtime_(std::move(runtime)) {}

        std::string code_;
        std::shared_ptr<Runtime> runtime_;
    };

    ScriptingRule(std::weak_ptr<FilterRuleDelegate> delegate, Content content)
        : UserFlowRule(std::move(delegate)), content_(std::move(content)) {}

    const Content& content() const { return content_; }

    // Only the hooks of the functions the script defined; both when its top level never came back
    // or was not run, so that the first call reports it.
    Hooks actingHooks() const override;
    // The interceptor hands onRequest to the content's thread, which runs it, reads back what it
    // changed and answers through the continuation: the proxy goes on meanwhile. A call that
    // discards its changes answers as if the rule had not acted.
    RequestInterceptor interceptRequest(const std::shared_ptr<Flow>& flow,
                                        const CoreTolvan::RequestData& request) const override;
    // The same with onResponse.
    ResponseInterceptor interceptResponse(const std::shared_ptr<Flow>& flow,
                                          const CoreTolvan::ResponseData& response) const override;

private:
    Content content_;
};

} // namespace Quorvel
