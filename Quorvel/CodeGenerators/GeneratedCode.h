#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Quorvel {

// The role of a piece of generated text; the code view maps each to one of its named colours.
enum class CodeStyle { plain, comment, target, version, fieldName, fieldValue };

// Text with style runs. The model links no GUI library, so colours are named by role here and
// chosen by the view.
struct StyledText {
    // A byte range of `text` in one style.
    struct Run {
        std::size_t start = 0;
        std::size_t length = 0;
        CodeStyle style = CodeStyle::plain;
        bool operator==(const Run&) const = default;
    };

    std::string text;
    // In order, back to back, covering `text` whole; neighbours differ in style.
    std::vector<Run> runs;

    void append(std::string_view piece, CodeStyle style);
    bool operator==(const StyledText&) const = default;
};

// The code a generator gives: plain text with the name of the syntax colouring to apply, or
// text already styled, shown as it is.
struct GeneratedCode {
    struct Plain {
        std::string text;
        std::string language;
        bool operator==(const Plain&) const = default;
    };
    struct Attributed {
        StyledText attributedString;
        bool operator==(const Attributed&) const = default;
    };

    static GeneratedCode plain(std::string text, std::string language) {
        return {Plain{std::move(text), std::move(language)}};
    }
    static GeneratedCode attributed(StyledText text) { return {Attributed{std::move(text)}}; }

    std::variant<Plain, Attributed> value;
    bool operator==(const GeneratedCode&) const = default;
};

} // namespace Quorvel
