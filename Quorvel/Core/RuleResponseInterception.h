#pragma once

#include "CoreTolvan/HTTP/HTTPResponseHead.h"
#include "Quorvel/Core/BodyContent.h"

#include <optional>
#include <variant>

namespace Quorvel {

// What a rule's response hook answers about a whole response.
struct RuleResponseInterception {
    // Change what is given and keep the rest.
    struct Modify {
        std::optional<CoreTolvan::HTTPResponseHead> head;
        std::optional<BodyContent> bodyContent;
    };
    // End the exchange.
    struct Abort {};

    std::variant<Modify, Abort> value;

    static RuleResponseInterception modify(std::optional<CoreTolvan::HTTPResponseHead> head,
                                           std::optional<BodyContent> bodyContent = std::nullopt) {
        return {Modify{std::move(head), std::move(bodyContent)}};
    }
    static RuleResponseInterception abort() { return {Abort{}}; }
};

} // namespace Quorvel
