#pragma once

#include "CoreTolvan/HTTP/HTTPRequestHead.h"
#include "CoreTolvan/HTTP/HTTPResponseHead.h"
#include "CoreTolvan/Proxy/OverridedTarget.h"
#include "Quorvel/Core/BodyContent.h"

#include <optional>
#include <variant>

namespace Quorvel {

// What a rule's request hook answers about a whole request.
struct RuleRequestInterception {
    // Change what is given and keep the rest; all three none changes nothing.
    struct Modify {
        std::optional<CoreTolvan::HTTPRequestHead> head;
        std::optional<BodyContent> bodyContent;
        std::optional<CoreTolvan::OverridedTarget> overridedTarget;
    };
    // Answer the client with this response; the request is not sent.
    struct RespondWithoutSending {
        CoreTolvan::HTTPResponseHead head;
        BodyContent bodyContent;
    };
    // End the exchange.
    struct Abort {};

    std::variant<Modify, RespondWithoutSending, Abort> value;

    static RuleRequestInterception modify(std::optional<CoreTolvan::HTTPRequestHead> head,
                                          std::optional<BodyContent> bodyContent,
                                          std::optional<CoreTolvan::OverridedTarget> overridedTarget) {
        return {Modify{std::move(head), std::move(bodyContent), std::move(overridedTarget)}};
    }
    // Overloads rather than default arguments: GCC 12 at -O3 takes a defaulted empty optional
    // target at the call site for one that may be used uninitialized.
    static RuleRequestInterception modify(std::optional<CoreTolvan::HTTPRequestHead> head,
                                          std::optional<BodyContent> bodyContent) {
        RuleRequestInterception answer{Modify{}};
        auto& modify = std::get<Modify>(answer.value);
        modify.head = std::move(head);
        modify.bodyContent = std::move(bodyContent);
        return answer;
    }
    static RuleRequestInterception modify(std::optional<CoreTolvan::HTTPRequestHead> head) {
        return modify(std::move(head), std::nullopt);
    }
    static RuleRequestInterception respondWithoutSending(CoreTolvan::HTTPResponseHead head, BodyContent bodyContent) {
        return {RespondWithoutSending{std::move(head), std::move(bodyContent)}};
    }
    static RuleRequestInterception abort() { return {Abort{}}; }
};

} // namespace Quorvel
