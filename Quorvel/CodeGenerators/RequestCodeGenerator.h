#pragma once

#include "Quorvel/CodeGenerators/GeneratorResult.h"

#include <optional>
#include <string>

namespace Quorvel {

class FlowHttpRequest;

// Turns a recorded request into code. Stateless; main thread.
class RequestCodeGenerator {
public:
    virtual ~RequestCodeGenerator() = default;
    // The name in the code view's pop-up.
    virtual std::string title() const = 0;
    // Nothing while the request is not complete (its body is absent).
    virtual std::optional<GeneratorResult> generate(const FlowHttpRequest& request) const = 0;
};

} // namespace Quorvel
