#pragma once

#include "CoreTolvan/HTTP/HTTPResponseHead.h"

#include <optional>
#include <variant>

namespace Quorvel {

// What a rule's response-head hook answers: go on with a new head (or the same), or give up.
struct RuleResponseHeadInterception {
    // Go on with this head; none keeps the head as it is.
    struct Modify {
        std::optional<CoreTolvan::HTTPResponseHead> head;
    };
    // End the exchange.
    struct Abort {};

    std::variant<Modify, Abort> value;

    static RuleResponseHeadInterception modify(std::optional<CoreTolvan::HTTPResponseHead> head) {
        return {Modify{std::move(head)}};
    }
    static RuleResponseHeadInterception abort() { return {Abort{}}; }
};

} // namespace Quorvel
