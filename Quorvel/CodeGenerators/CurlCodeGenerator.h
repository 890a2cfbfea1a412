#pragma once

#include "Quorvel/CodeGenerators/RequestCodeGenerator.h"

namespace Quorvel {

// A curl command line for the request, one argument per line. Every argument is one POSIX
// single-quoted word, so nothing recorded or imported can reach the shell as syntax.
class CurlCodeGenerator final : public RequestCodeGenerator {
public:
    std::string title() const override { return "curl"; }
    std::optional<GeneratorResult> generate(const FlowHttpRequest& request) const override;
};

} // namespace Quorvel
