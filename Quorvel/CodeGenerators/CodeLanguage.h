#pragma once

#include <optional>
#include <string_view>

namespace Quorvel {

// The kinds of code text the viewers format and colour. Equality and hashing go by the case.
enum class CodeLanguage { js, css, markup };

// "js", "css", "markup".
std::string_view rawValue(CodeLanguage language);
// Only those three texts, exactly, give a case.
std::optional<CodeLanguage> codeLanguageWithRawValue(std::string_view text);

} // namespace Quorvel
