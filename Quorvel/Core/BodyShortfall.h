#pragma once

#include "Quorvel/Core/FlowHttpMessageBody.h"

#include <optional>
#include <string>
#include <utility>

namespace Quorvel {

class Flow;
class FlowHttpMessage;
class FlowHttpRequest;

// How a message's body falls short of what its exchange carried, for everything that hands the
// body out (a saved file, an export, an archive, a request sent again): each says so where its
// bytes go. Nothing when the body is whole (or the message has none to carry).
struct BodyShortfall {
    enum class Kind {
        // Not kept for want of memory: no bytes.
        notKept,
        // Went to its peer as it came and was not kept (`reason`): no bytes.
        streamed,
        // Still on its way: what has arrived so far, maybe nothing yet.
        receiving,
        // The exchange ended before the rest came (`error` says how): what had arrived.
        cutShort,
        // The exchange ended before the body was held at all (a request's body is held once all
        // of it has come): no bytes.
        notArrived,
    };
    BodyShortfall() = default;
    explicit(false) BodyShortfall(Kind kind,
                                  FlowHttpMessageBody::StreamedReason reason = FlowHttpMessageBody::StreamedReason::unknown,
                                  std::string error = {})
        : kind(kind), reason(reason), error(std::move(error)) {}

    Kind kind = Kind::receiving;
    FlowHttpMessageBody::StreamedReason reason = FlowHttpMessageBody::StreamedReason::unknown;
    // The flow's error, for cutShort and notArrived; empty when it has none.
    std::string error;

    // `body`: the message's body as the caller read it (bodyNow), which is what it hands out.
    static std::optional<BodyShortfall> of(const Flow& flow, const FlowHttpMessage& message,
                                           const FlowHttpMessageBody* body);
    // How raw text of the message says it, in place of the body or after the part it holds:
    // "Not kept for want of memory", "Streamed and not kept", "Still arriving", "Cut short: ERROR",
    // "Not arrived: ERROR".
    std::string rawText() const;

    // Whether a request's head says a body follows it: a length above 0, or a transfer coding.
    static bool announcesBody(const FlowHttpRequest& request);
};

} // namespace Quorvel
