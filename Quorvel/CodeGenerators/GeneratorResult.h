#pragma once

#include "Quorvel/CodeGenerators/GeneratedCode.h"

namespace Quorvel {

// What a code generator gives for one complete message.
struct GeneratorResult {
    GeneratedCode code;
    // True only when the text holds the placeholder "<Binary body>" in place of a request body
    // that is not text.
    bool isBodyPathRequired = false;
    bool operator==(const GeneratorResult&) const = default;
};

} // namespace Quorvel
