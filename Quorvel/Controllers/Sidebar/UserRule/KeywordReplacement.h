#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvel {

// Finds a keyword in texts as the platform's default text search does and replaces every
// occurrence: canonically equivalent sequences compare equal (a precomposed letter matches the
// letter followed by its combining mark), an occurrence starts and ends on whole characters with
// their marks, and the case-insensitive search folds case, non-ASCII letters too, and nothing
// else. Text outside the occurrences keeps its bytes. Prepared once per keyword; immutable and
// usable from several threads at once.
class KeywordReplacement {
public:
    KeywordReplacement(std::string_view keyword, bool isCaseInsensitive);

    // The text with every occurrence, scanned from the start without overlaps, replaced by the
    // replacement taken literally; nothing when the keyword does not occur. An empty keyword
    // never occurs.
    std::optional<std::string> apply(std::string_view text, std::string_view replacement) const;

private:
    std::optional<std::string> applyAscii(std::string_view text, std::string_view replacement) const;
    std::optional<std::string> applyUnicode(std::string_view text, std::string_view replacement) const;

    bool isCaseInsensitive_;
    bool keywordIsAscii_;
    // The keyword case-folded (when asked) and in canonical decomposition, in UTF-8.
    std::string needle_;
};

} // namespace Quorvel
