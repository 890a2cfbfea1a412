/*
 * Builds the messages that the tests hand to the generators. Both helpers make the message first
 * and then attach the body, since the body's MIME type and charset are read back from the message
 * made. Without a body the message stays incomplete, while an empty string still sets one, and the
 * tests rely on that difference.
 */
#pragma once

// Requests and responses as the store records them, for the generator and exporter tests.

#include "Quorvel/Core/FlowHttpRequest.h"
#include "Quorvel/Core/FlowHttpResponse.h"
#include "Quorvel/Core/FlowText.h"

#include <memory>
#include <optional>
#include <string>

namespace CodeGeneratorTesting {

inline std::shared_ptr<Quorvel::FlowHttpRequest> request(std::string url, std::string method,
                                                        CoreTolvan::HttpHeaderCollection headers,
                                                        std::optional<std::string> body) {
    auto made = Quorvel::FlowHttpRequest::make(std::move(url), std::move(method), std::move(headers), "HTTP/1.1");
    // An empty string passes this check, since the optional holds a value, so "" gives a body of
    // no bytes.
    if (body) {
        made->setBody(Quorvel::FlowHttpMessageBody::initWithDataContent(Quorvel::FlowText::toBytes(*body), made->mime(),
                                                                        made->charsetEncoding()));
    }
    return made;
}

inline std::shared_ptr<Quorvel::FlowHttpResponse> response(std::uint32_t status, std::string reason,
                                                          CoreTolvan::HttpHeaderCollection headers,
                                                          std::optional<std::string> body) {
    auto made = Quorvel::FlowHttpResponse::make(status, std::move(headers), std::move(reason), "HTTP/1.1", nullptr);
    // With std::nullopt no body is set; a test can then set one itself, such as a marker.
    if (body) {
        made->setBody(Quorvel::FlowHttpMessageBody::initWithDataContent(Quorvel::FlowText::toBytes(*body), made->mime(),
                                                                        made->charsetEncoding()));
    }
    return made;
}

} // namespace CodeGeneratorTesting
