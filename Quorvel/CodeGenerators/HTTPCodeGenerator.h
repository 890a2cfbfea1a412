#pragma once

#include "Quorvel/CodeGenerators/RequestCodeGenerator.h"
#include "Quorvel/CodeGenerators/ResponseCodeGenerator.h"

namespace Quorvel {

class FlowHttpMessage;

// A request or response as the text of an HTTP/1.x message, each part in its own style.
class HTTPCodeGenerator final : public RequestCodeGenerator, public ResponseCodeGenerator {
public:
    std::string title() const override { return "HTTP"; }
    std::optional<GeneratorResult> generate(const FlowHttpRequest& request) const override;
    std::optional<GeneratorResult> generate(const FlowHttpResponse& response) const override;

private:
    static GeneratorResult finish(StyledText text, const FlowHttpMessage& message);
};

} // namespace Quorvel
