#pragma once

#include "Quorvel/CodeGenerators/RequestCodeGenerator.h"

namespace Quorvel {

// A Python script that sends the request with the requests library and prints the answer.
class PythonRequestsGenerator final : public RequestCodeGenerator {
public:
    std::string title() const override { return "Python Requests"; }
    std::optional<GeneratorResult> generate(const FlowHttpRequest& request) const override;
};

} // namespace Quorvel
