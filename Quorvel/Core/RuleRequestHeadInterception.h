#pragma once

#include "CoreTolvan/HTTP/HTTPRequestHead.h"

#include <optional>
#include <variant>

namespace Quorvel {

// What a rule's request-head hook answers: no action (the head stays), a new head, or refusal.
struct RuleRequestHeadInterception {
    // Go on with this head.
    struct Modify {
        CoreTolvan::HTTPRequestHead head;
    };
    // Refuse the request.
    struct Abort {};
    using Action = std::variant<Modify, Abort>;

    std::optional<Action> action;

    static RuleRequestHeadInterception none() { return {}; }
    static RuleRequestHeadInterception modify(CoreTolvan::HTTPRequestHead head) { return {Action{Modify{std::move(head)}}}; }
    static RuleRequestHeadInterception abort() { return {Action{Abort{}}}; }
};

} // namespace Quorvel
