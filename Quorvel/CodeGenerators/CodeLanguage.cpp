#include "Quorvel/CodeGenerators/CodeLanguage.h"

namespace Quorvel {

std::string_view rawValue(CodeLanguage language) {
    switch (language) {
    case CodeLanguage::js: return "js";
    case CodeLanguage::css: return "css";
    case CodeLanguage::markup: return "markup";
    }
    return "js";
}

std::optional<CodeLanguage> codeLanguageWithRawValue(std::string_view text) {
    for (auto language : {CodeLanguage::js, CodeLanguage::css, CodeLanguage::markup}) {
        if (rawValue(language) == text) return language;
    }
    return std::nullopt;
}

} // namespace Quorvel
