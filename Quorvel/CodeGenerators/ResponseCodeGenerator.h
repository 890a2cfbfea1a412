#pragma once

#include "Quorvel/CodeGenerators/GeneratorResult.h"

#include <optional>
#include <string>

namespace Quorvel {

class FlowHttpResponse;

// Turns a recorded response into code. Stateless; main thread.
class ResponseCodeGenerator {
public:
    virtual ~ResponseCodeGenerator() = default;
    virtual std::string title() const = 0;
    // Nothing while the response is not complete (its body is absent).
    virtual std::optional<GeneratorResult> generate(const FlowHttpResponse& response) const = 0;
};

} // namespace Quorvel
