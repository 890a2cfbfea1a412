/*
 * Writes a request or response as HTTP/1.x message text in styled pieces. Each generate gives
 * nothing while the body is absent; otherwise it writes its own first line and hands the text to
 * finish, which adds the header fields, the blank line and the body or a note in its place. The
 * body read in generate is passed along, so finish works from that same reading throughout.
 */
#include "Quorvel/CodeGenerators/HTTPCodeGenerator.h"

#include "Quorvel/Core/BodyShortfall.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowHttpRequest.h"
#include "Quorvel/Core/FlowHttpResponse.h"
#include "Quorvel/Core/FlowText.h"

namespace Quorvel {

namespace {
constexpr std::string_view crlf = "\r\n";
}

std::optional<GeneratorResult> HTTPCodeGenerator::generate(const FlowHttpRequest& request) const {
    const auto body = request.body();
    if (!body) return std::nullopt;
    StyledText text;
    text.append(request.method(), CodeStyle::comment);
    text.append(" ", CodeStyle::plain);
    text.append(request.originFormTarget(), CodeStyle::target);
    text.append(" ", CodeStyle::plain);
    text.append(request.httpVersion(), CodeStyle::version);
    text.append(crlf, CodeStyle::plain);
    return finish(std::move(text), request, *body);
}

std::optional<GeneratorResult> HTTPCodeGenerator::generate(const FlowHttpResponse& response) const {
    const auto body = response.body();
    if (!body) return std::nullopt;
    StyledText text;
    text.append(response.httpVersion(), CodeStyle::version);
    text.append(" ", CodeStyle::plain);
    text.append(response.statusText(), CodeStyle::comment);
    text.append(crlf, CodeStyle::plain);
    return finish(std::move(text), response, *body);
}

GeneratorResult HTTPCodeGenerator::finish(StyledText text, const FlowHttpMessage& message,
                                          const FlowHttpMessageBody& body) {
    for (const auto& item : message.headers().items) {
        const std::string name = FlowText::asciiLowercase(item.field);
        // Compared in lower case, so these two are left out however they are spelled.
        // Content-Length and repeated fields stay, in their order.
        if (name == "content-encoding" || name == "transfer-encoding") continue;
        text.append(item.field, CodeStyle::fieldName);
        text.append(": ", CodeStyle::fieldName);
        text.append(item.value, CodeStyle::fieldValue);
        text.append(crlf, CodeStyle::plain);
    }
    // Written even without header fields, since the blank line is what ends the head.
    text.append(crlf, CodeStyle::plain);
    if (body.isNotKeptMarker() || body.isStreamedMarker()) {
        // Set apart from body text: the head's Content-Length would otherwise read as a lost body.
        const auto why = body.isNotKeptMarker() ? FlowHttpMessageBody::notKeptText : FlowHttpMessageBody::streamedText;
        text.append("<" + std::string(why) + ">", CodeStyle::comment);
    } else {
        auto string = body.string();
        text.append(string ? *string : std::string_view("<Binary body>"), CodeStyle::plain);
        // What came of a body whose exchange ended first is not the body: said as raw text says it.
        const auto flow = message.flow();
        // A message without a flow gets no note, and of the kinds of shortfall only cutShort adds
        // one, on a line of its own after what did arrive.
        if (const auto shortfall = flow ? BodyShortfall::of(*flow, message, &body) : std::nullopt;
            shortfall && shortfall->kind == BodyShortfall::Kind::cutShort) {
            text.append(crlf, CodeStyle::plain);
            text.append("<" + shortfall->rawText() + ">", CodeStyle::comment);
        }
    }
    return {GeneratedCode::attributed(std::move(text)), false};
}

} // namespace Quorvel
