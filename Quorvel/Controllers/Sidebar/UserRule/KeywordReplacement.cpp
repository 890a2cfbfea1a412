#include "Quorvel/Controllers/Sidebar/UserRule/KeywordReplacement.h"

#include "CoreTolvan/HTTP/TextEncoding.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <vector>

namespace Quorvel {

namespace {

bool isAscii(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    // Eight bytes at a time: bodies of a megabyte are checked on every flow.
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < size; ++i) {
        if (bytes[i] & 0x80) return false;
    }
    return true;
}

char asciiFolded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void asciiFold(char* bytes, std::size_t size) {
    // A table: bodies of a megabyte are folded byte by byte.
    static const auto table = [] {
        std::array<char, 256> folded{};
        for (int c = 0; c < 256; ++c) folded[static_cast<std::size_t>(c)] = asciiFolded(static_cast<char>(c));
        return folded;
    }();
    for (std::size_t i = 0; i < size; ++i) bytes[i] = table[static_cast<unsigned char>(bytes[i])];
}

std::string asciiFolded(std::string_view text) {
    std::string folded(text);
    asciiFold(folded.data(), folded.size());
    return folded;
}

// The first occurrence of the needle at or after `from`; npos when there is none.
std::size_t find(std::string_view haystack, std::string_view needle, std::size_t from) {
    return haystack.find(needle, from);
}

const icu::Normalizer2& decomposition() {
    UErrorCode status = U_ZERO_ERROR;
    // ICU keeps its normaliser instances for the life of the process.
    static const icu::Normalizer2* instance = icu::Normalizer2::getNFDInstance(status);
    return *instance;
}

// The text case-folded (when asked) and then canonically decomposed, in UTF-8.
std::string normalized(std::string_view text, bool fold) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    if (fold) unicode.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString decomposed = decomposition().normalize(unicode, status);
    std::string out;
    (U_SUCCESS(status) ? decomposed : unicode).toUTF8String(out);
    return out;
}

// The searchable form of a text: every character with its combining marks (a segment, cut
// where canonical decomposition allows) normalised as the keyword is, and a map from offsets
// in that form back to the text. Only offsets at segment ends are valid ends of an occurrence.
class SearchableText {
public:
    SearchableText(std::string_view text, bool fold) : text_(text) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const std::size_t length = text.size();
        const icu::Normalizer2& nfd = decomposition();
        form_.reserve(text.size());
        std::size_t i = 0;
        while (i < length) {
            if (bytes[i] < 0x80) {
                // A stretch of ASCII is copied whole; only its last character, when something
                // other than ASCII follows, may take combining marks and goes the long way.
                std::size_t end = i;
                while (end < length && bytes[end] < 0x80) ++end;
                const std::size_t whole = end < length ? end - 1 : end;
                if (whole > i) {
                    appendAscii(text.substr(i, whole - i), i, fold);
                    i = whole;
                    continue;
                }
            }
            const std::size_t start = i;
            const UChar32 c = CoreTolvan::nextUTF8Character(bytes, i, length);
            // The segment runs on over every following character that has no boundary before it,
            // up to 30 of them as Unicode's stream-safe form cuts it: normalising orders its marks
            // in a time that grows with the square of their number, and a body can hold millions.
            bool single = true;
            for (int taken = 0; taken < 30 && i < length && bytes[i] >= 0x80; ++taken) {
                std::size_t next = i;
                const UChar32 following = CoreTolvan::nextUTF8Character(bytes, next, length);
                if (following < 0 || nfd.hasBoundaryBefore(following)) break;
                i = next;
                single = false;
            }
            const std::string_view segment = text.substr(start, i - start);
            if (c >= 0 && c < 0x80 && single) {
                appendOneToOne(start, fold ? asciiFolded(static_cast<char>(c)) : static_cast<char>(c));
            } else if (c >= 0 && single && !(fold && u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED))) {
                // One character that folding leaves alone: its form is its own decomposition.
                icu::UnicodeString decomposed;
                if (nfd.getDecomposition(c, decomposed)) {
                    std::string form;
                    decomposed.toUTF8String(form);
                    appendSegment(start, form);
                } else {
                    for (char byte : segment) appendOneToOne(start, byte);
                }
            } else if (c < 0) {
                // A byte that is not UTF-8 stays as it is, a segment of its own, matched by nothing.
                appendSegment(start, segment);
            } else {
                appendSegment(start, normalized(segment, fold));
            }
        }
    }

    const std::string& form() const { return form_; }

    // The text offset of a form offset that is a segment boundary; nothing for any other.
    std::optional<std::size_t> textOffset(std::size_t offset) const {
        if (offset == form_.size()) return text_.size();
        auto after = std::upper_bound(runs_.begin(), runs_.end(), offset,
                                      [](std::size_t value, const Run& run) { return value < run.formStart; });
        if (after == runs_.begin()) return std::nullopt;
        const Run& run = *(after - 1);
        if (offset == run.formStart) return run.textStart;
        if (!run.oneToOne || offset >= run.formStart + run.length) return std::nullopt;
        // Inside a run kept byte for byte, every character that starts there starts a segment.
        if ((static_cast<unsigned char>(form_[offset]) & 0xC0) == 0x80) return std::nullopt;
        return run.textStart + (offset - run.formStart);
    }

private:
    // A stretch of the form: either copied byte for byte from the text, one segment per
    // character, or the normalised form of a single segment.
    struct Run {
        std::size_t formStart;
        std::size_t textStart;
        std::size_t length; // in the form
        bool oneToOne;
    };

    void appendAscii(std::string_view stretch, std::size_t textOffset, bool fold) {
        if (runs_.empty() || !runs_.back().oneToOne) {
            runs_.push_back({form_.size(), textOffset, 0, true});
        }
        const std::size_t at = form_.size();
        form_.append(stretch);
        if (fold) asciiFold(form_.data() + at, stretch.size());
        runs_.back().length += stretch.size();
    }

    void appendOneToOne(std::size_t textOffset, char byte) {
        if (runs_.empty() || !runs_.back().oneToOne) {
            runs_.push_back({form_.size(), textOffset, 0, true});
        }
        form_.push_back(byte);
        ++runs_.back().length;
    }

    void appendSegment(std::size_t textOffset, std::string_view form) {
        runs_.push_back({form_.size(), textOffset, form.size(), false});
        form_.append(form);
    }

    std::string_view text_;
    std::string form_;
    std::vector<Run> runs_;
};

} // namespace

KeywordReplacement::KeywordReplacement(std::string_view keyword, bool isCaseInsensitive)
    : isCaseInsensitive_(isCaseInsensitive), keywordIsAscii_(isAscii(keyword)) {
    if (keywordIsAscii_) {
        needle_ = isCaseInsensitive ? asciiFolded(keyword) : std::string(keyword);
    } else {
        needle_ = normalized(keyword, isCaseInsensitive);
    }
}

std::optional<std::string> KeywordReplacement::apply(std::string_view text, std::string_view replacement) const {
    if (needle_.empty()) return std::nullopt;
    if (keywordIsAscii_ && isAscii(text)) return applyAscii(text, replacement);
    return applyUnicode(text, replacement);
}

std::optional<std::string> KeywordReplacement::applyAscii(std::string_view text, std::string_view replacement) const {
    // ASCII characters are segments of their own and fold only to ASCII: a plain byte search of
    // the (lower-cased) text finds exactly the occurrences.
    std::string folded;
    std::string_view haystack = text;
    if (isCaseInsensitive_) {
        folded = asciiFolded(text);
        haystack = folded;
    }
    std::size_t found = find(haystack, needle_, 0);
    if (found == std::string_view::npos) return std::nullopt;
    std::string result;
    result.reserve(text.size());
    std::size_t done = 0;
    while (found != std::string_view::npos) {
        result.append(text.substr(done, found - done));
        result.append(replacement);
        done = found + needle_.size();
        found = find(haystack, needle_, done);
    }
    result.append(text.substr(done));
    return result;
}

std::optional<std::string> KeywordReplacement::applyUnicode(std::string_view text, std::string_view replacement) const {
    const SearchableText searchable(text, isCaseInsensitive_);
    const std::string_view form = searchable.form();
    std::optional<std::string> result;
    std::size_t done = 0;     // text offset copied so far
    std::size_t from = 0;     // form offset to search from
    while (true) {
        const std::size_t found = find(form, needle_, from);
        if (found == std::string_view::npos) break;
        const auto start = searchable.textOffset(found);
        const auto end = start ? searchable.textOffset(found + needle_.size()) : std::nullopt;
        if (!start || !end) {
            from = found + 1;
            continue;
        }
        if (!result) {
            result.emplace();
            result->reserve(text.size());
        }
        result->append(text.substr(done, *start - done));
        result->append(replacement);
        done = *end;
        from = found + needle_.size();
    }
    if (!result) return std::nullopt;
    result->append(text.substr(done));
    return result;
}

} // namespace Quorvel
