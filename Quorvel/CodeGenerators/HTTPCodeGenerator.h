#pragma once

#include "Quorvel/CodeGenerators/RequestCodeGenerator.h"
#include "Quorvel/CodeGenerators/ResponseCodeGenerator.h"

namespace Quorvel {

class FlowHttpMessage;
class FlowHttpMessageBody;

// A request or response as the text of an HTTP/1.x message, each part in its own style.
class HTTPCodeGenerator final : public RequestCodeGenerator, public ResponseCodeGenerator {
public:
    std::string title() const override { return "HTTP"; }
    std::optional<GeneratorResult> generate(const FlowHttpRequest& request) const override;
    std::optional<GeneratorResult> generate(const FlowHttpResponse& response) const override;

private:
    // `body`: the message's, read once: one still arriving is read anew at every reading.
    static GeneratorResult finish(StyledText text, const FlowHttpMessage& message, const FlowHttpMessageBody& body);
};

} // namespace Quorvel
