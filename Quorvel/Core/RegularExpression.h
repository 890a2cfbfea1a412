#pragma once

#include "Quorvel/Core/KeyedArchive.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

// A compiled ICU regular expression with the platform regular-expression object's pattern text
// and option bits, which is what rule records archive. Immutable; copies share the compiled
// pattern and may be used from several threads at once.
class RegularExpression {
public:
    // The platform's option bits, as archives store them.
    enum Option : std::uint32_t {
        caseInsensitive = 1 << 0,
        allowCommentsAndWhitespace = 1 << 1,
        ignoreMetacharacters = 1 << 2,
        dotMatchesLineSeparators = 1 << 3,
        anchorsMatchLines = 1 << 4,
        useUnixLineSeparators = 1 << 5,
        useUnicodeWordBoundaries = 1 << 6,
    };
    using Options = std::uint32_t;

    // The compiled expression, or nothing when the pattern is not a valid expression; `error`,
    // when given, receives ICU's reason.
    static std::optional<RegularExpression> make(std::string pattern, Options options = 0, std::string* error = nullptr);

    const std::string& pattern() const { return pattern_; }
    Options options() const { return options_; }

    // Whether the expression matches the whole text (not just a part of it).
    bool matchesWholeText(std::string_view text) const;

    // The text with every match replaced by the template expanded for that match ("$n" is
    // capture group n, "\" makes the next character literal), or nothing when there is no match
    // or the template names a group the expression lacks.
    std::optional<std::string> replacingMatches(std::string_view text, std::string_view replacementTemplate) const;

    // The keyed archive of the platform's regular-expression object: "NSPattern" and "NSOptions".
    std::vector<std::uint8_t> archivedData() const;
    // Throws `KeyedArchive::DecodingError` unless the archive's root is such an object whose
    // pattern compiles.
    static RegularExpression unarchive(std::span<const std::uint8_t> bytes);

    // The same, for an expression held inside a larger archive.
    KeyedArchive::Uid encode(KeyedArchive::Writer& writer) const;
    static RegularExpression decode(KeyedArchive::Reader& reader, KeyedArchive::Uid uid);

    // Same pattern text and options.
    bool operator==(const RegularExpression& other) const { return pattern_ == other.pattern_ && options_ == other.options_; }

private:
    struct Compiled;
    RegularExpression(std::string pattern, Options options, std::shared_ptr<const Compiled> compiled);

    std::string pattern_;
    Options options_ = 0;
    std::shared_ptr<const Compiled> compiled_;
};

} // namespace Quorvel
