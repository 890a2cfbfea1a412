#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/KeywordReplacement.h"
#include "Quorvel/Controllers/Sidebar/UserRule/URLPattern.h"
#include "Quorvel/Core/RegularExpression.h"
#include "Quorvel/Session/JSONCoding.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Quorvel {

// How one text is changed: set to a value, every occurrence of a keyword replaced, every match of
// a regular expression replaced through a template, or the named parts a URL pattern finds
// written into another pattern. URL rewrite and body modification rules apply it on the proxy
// queue and name it in their log lines. A plain value; copies share the compiled expression, the
// prepared keyword and the compiled patterns.
class StringModification {
public:
    // The kinds, as JSON "type" codes name them.
    enum class Case { arbitrary, keyword, regex, urlPattern };
    static std::string_view rawValue(Case kind);
    static std::optional<Case> caseWithRawValue(std::string_view text);

    // The whole text becomes the value.
    struct Arbitrary {
        std::string value;
        bool operator==(const Arbitrary&) const = default;
    };
    // Every occurrence of the keyword becomes the replacement.
    struct Keyword {
        Keyword(std::string keyword, std::string replacement, bool isCaseInsensitive);

        std::string keyword;
        std::string replacement;
        bool isCaseInsensitive;
        bool operator==(const Keyword& other) const {
            return keyword == other.keyword && replacement == other.replacement &&
                   isCaseInsensitive == other.isCaseInsensitive;
        }

    private:
        friend class StringModification;
        // Made once with the value; copies share it.
        std::shared_ptr<const KeywordReplacement> prepared_;
    };
    // Every match of the expression is replaced by the template expanded for it ("$n" is
    // capture group n, "\" makes the next character literal).
    struct Regex {
        RegularExpression expression;
        std::string replacementTemplate;
        bool operator==(const Regex&) const = default;
    };
    // The text is matched against the first pattern; the named values it finds are written
    // into the second. Only files make it: the editors do not offer it.
    struct UrlPattern {
        URLPattern matchPattern;
        URLPattern templatePattern;
        bool operator==(const UrlPattern&) const = default;
    };
    using Value = std::variant<Arbitrary, Keyword, Regex, UrlPattern>;

    static StringModification arbitrary(std::string value);
    static StringModification keyword(std::string keyword, std::string replacement, bool isCaseInsensitive);
    static StringModification regex(RegularExpression expression, std::string replacementTemplate);
    static StringModification urlPattern(URLPattern matchPattern, URLPattern templatePattern);

    Case modificationCase() const;
    const Value& value() const { return value_; }

    // The changed text, or nothing when the modification does not apply to this text (the
    // keyword does not occur, the expression does not match, the pattern does not match or its
    // template cannot be filled). Arbitrary always applies.
    std::optional<std::string> apply(std::string_view text) const;

    // How log lines name it: "set to arbitrary value", replace "K" with "R", ...; empty for a URL
    // pattern.
    std::string description() const;

    // {"type", "pattern", "replacement", "isCaseInsensitive"}, only the keys of the kind; the
    // expression is stored as the Base64 of its keyed archive, URL patterns as their texts.
    nlohmann::json encode() const;
    // Reads exactly the keys the kind uses; throws DecodingError.
    static StringModification decode(const JSONValueReader& reader);

    bool operator==(const StringModification&) const = default;

private:
    explicit StringModification(Value value) : value_(std::move(value)) {}

    Value value_;
};

} // namespace Quorvel
