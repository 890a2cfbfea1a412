#pragma once

// Flows and messages made straight from the model for the viewer tests, and the flow's three
// editing states.

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowEditing.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ViewerTest {

using Headers = CoreTolvan::HttpHeaderCollection;

inline std::vector<std::uint8_t> bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A body decoded the way the store decodes one: with the message's MIME type and charset.
inline void setBody(Quorvel::FlowHttpMessage& message, std::string_view data) {
    message.setBodyContent(Quorvel::BodyContent::data(bytes(data)));
}

inline std::shared_ptr<Quorvel::FlowHttpRequest> request(std::string url = "http://example.test/path",
                                                         Headers headers = {}, std::string method = "GET") {
    return Quorvel::FlowHttpRequest::make(std::move(url), std::move(method), std::move(headers), "HTTP/1.1");
}

inline std::shared_ptr<Quorvel::FlowHttpResponse> response(Headers headers = {}, std::uint32_t status = 200) {
    return Quorvel::FlowHttpResponse::make(status, std::move(headers), "OK", "HTTP/1.1", nullptr);
}

// A flow holding both messages (the response only when given).
inline std::shared_ptr<Quorvel::Flow> flow(std::shared_ptr<Quorvel::FlowHttpRequest> req,
                                           std::shared_ptr<Quorvel::FlowHttpResponse> resp = nullptr,
                                           std::int64_t id = 1) {
    auto made = Quorvel::Flow::make(id, std::move(req), std::nullopt);
    if (resp) made->setResponse(std::move(resp));
    return made;
}

inline std::shared_ptr<const Quorvel::FlowEditing> breakOnRequest() {
    return Quorvel::FlowEditing::breakOnRequest([](Quorvel::RuleRequestInterception) {});
}
inline std::shared_ptr<const Quorvel::FlowEditing> breakOnResponse() {
    return Quorvel::FlowEditing::breakOnResponse([](Quorvel::RuleResponseInterception) {});
}
inline std::shared_ptr<const Quorvel::FlowEditing> composing() {
    return Quorvel::FlowEditing::composing();
}

inline std::string text(const Quorvel::FlowHttpMessage& message) {
    if (!message.body() || !message.body()->string()) return {};
    return std::string(*message.body()->string());
}

} // namespace ViewerTest
