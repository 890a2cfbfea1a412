#include "Quorvel/Core/BodyShortfall.h"

#include "Quorvel/Core/Flow.h"

#include <algorithm>

namespace Quorvel {

bool BodyShortfall::announcesBody(const FlowHttpRequest& request) {
    using Field = CoreTolvan::HttpHeaderCollection::HeaderField;
    const auto& headers = request.headers();
    if (headers.firstValue(Field::transferEncoding)) return true;
    const auto length = headers.firstValue(Field::contentLength);
    // Any digit but 0 makes a length above 0; a length that does not read as one is no promise
    // of nothing.
    return length && std::any_of(length->begin(), length->end(), [](char c) { return c != '0' && c != ' ' && c != '\t'; });
}

std::optional<BodyShortfall> BodyShortfall::of(const Flow& flow, const FlowHttpMessage& message,
                                               const FlowHttpMessageBody* body) {
    using Kind = BodyShortfall::Kind;
    const auto withError = [&flow](Kind kind) {
        return BodyShortfall{kind, FlowHttpMessageBody::StreamedReason::unknown, flow.error().value_or("")};
    };
    if (body && body->isNotKeptMarker()) return BodyShortfall{Kind::notKept};
    if (body && body->isStreamedMarker()) return BodyShortfall{Kind::streamed, *body->streamedReason()};
    if (body && body->isUpgradedMarker()) return std::nullopt;
    // Streamed from its head on: nothing of it is kept, nor will be.
    if (message.streaming() && !message.arrivingBody()) return BodyShortfall{Kind::streamed, message.streamedReason()};
    if (message.isReceivingBody()) return BodyShortfall{Kind::receiving};
    if (body) {
        if (body->isCutShort()) return withError(Kind::cutShort);
        return std::nullopt;
    }
    // A request's body is held once all of it has come: a flow that ended without it never had it.
    if (flow.request().get() == &message && !announcesBody(*flow.request())) return std::nullopt;
    return flow.hasEnded() ? withError(Kind::notArrived) : BodyShortfall{Kind::receiving};
}

std::string BodyShortfall::rawText() const {
    const auto withError = [this](std::string_view what) {
        return error.empty() ? std::string(what) : std::string(what) + ": " + error;
    };
    switch (kind) {
    case Kind::notKept: return std::string(FlowHttpMessageBody::notKeptText);
    case Kind::streamed: return std::string(FlowHttpMessageBody::streamedText);
    case Kind::receiving: return "Still arriving";
    case Kind::cutShort: return withError("Cut short");
    case Kind::notArrived: return withError("Not arrived");
    }
    return {};
}

} // namespace Quorvel
