/*
 * Finds the flows whose URL contains the search text, by comparing case-folded forms. The
 * constructors fold the search text, then take the passing ids either from the whole store or,
 * when the new text narrows the earlier one, from among the earlier result's flows. The tests end
 * in containsSubstring, which has a quick path for ASCII text and leaves the rest to ICU.
 */
#include "Quorvel/Core/UrlSubStringFilterResult.h"

#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/FlowUrlScan.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace Quorvel {

namespace {

// Asked once per filter and kept in turkic_, so that the search text and the URLs are folded by
// the same rules even if the default locale changes meanwhile.
bool usesTurkicCaseRules() {
    const char* language = icu::Locale::getDefault().getLanguage();
    return std::strcmp(language, "tr") == 0 || std::strcmp(language, "az") == 0;
}

bool isAscii(std::string_view text) {
    // Eight bytes at a time: this runs over every stored URL at each keystroke.
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        // memcpy reads at any alignment. The mask holds the top bit of each byte, which UTF-8 sets
        // in every byte of a character past ASCII.
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether ASCII text contains the lower-case needle, ignoring the case of the text.
bool asciiContainsLowered(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return false;
    // The needle must not be empty; containsSubstring returns before this for an empty one.
    const char first = needle.front();
    const char firstUpper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    const std::size_t last = text.size() - needle.size();
    for (std::size_t i = 0; i <= last; ++i) {
        if (text[i] != first && text[i] != firstUpper) continue;
        std::size_t j = 1;
        while (j < needle.size() && asciiLower(text[i + j]) == needle[j]) ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

// Full folding can change the length: "Straße" becomes "strasse". By the Turkic rules "I" becomes
// the dotless i, by the default ones plain "i".
std::string foldCase(std::string_view text, bool turkic) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return {};
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    std::string folded;
    unicode.toUTF8String(folded);
    return folded;
}

} // namespace

UrlSubStringFilterResult::UrlSubStringFilterResult(FlowStore& store, std::string substring)
    : substring_(std::move(substring)), turkic_(usesTurkicCaseRules()) {
    // Set in the body, as turkic_ is declared after it and would not be ready in the initializer
    // list. It must come before follow, since filter and initialFlowIds test against it.
    foldedSubstring_ = foldCase(substring_, turkic_);
    follow(store);
}

UrlSubStringFilterResult::UrlSubStringFilterResult(FlowStore& store, std::string substring,
                                                   const UrlSubStringFilterResult& earlier)
    : substring_(std::move(substring)), turkic_(usesTurkicCaseRules()) {
    foldedSubstring_ = foldCase(substring_, turkic_);
    if (!narrows(earlier)) {
        follow(store);
        return;
    }
    // The flows the earlier text passed, in store order, picked by id without reading the flows.
    const auto& keys = store.flows().keys();
    const auto& values = store.flows().values();
    std::vector<const Flow*> candidates;
    candidates.reserve(earlier.flowIds().size());
    // Keys and values run side by side, so index i means the same flow in both.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (earlier.flowIds().contains(keys[i])) candidates.push_back(values[i].get());
    }
    FlowIds ids;
    forEachFlowUrl(candidates, [&](const Flow& flow, const std::string& url) {
        if (containsSubstring(url)) ids.insert(flow.id());
    });
    follow(store, std::move(ids));
}

bool UrlSubStringFilterResult::narrows(const UrlSubStringFilterResult& other) const {
    // An empty text is found nowhere.
    if (foldedSubstring_.empty()) return true;
    // Text that holds "example" also holds "exam", so "example" narrows "exam" but not the
    // reverse. Forms folded by different rules cannot be compared this way.
    return !other.foldedSubstring_.empty() && turkic_ == other.turkic_ &&
           foldedSubstring_.find(other.foldedSubstring_) != std::string::npos;
}

UrlSubStringFilterResult::FlowIds UrlSubStringFilterResult::initialFlowIds(
    const std::vector<std::shared_ptr<Flow>>& flows) const {
    FlowIds ids;
    forEachFlowUrl(flows, [&](const Flow& flow, const std::string& url) {
        if (containsSubstring(url)) ids.insert(flow.id());
    });
    return ids;
}

bool UrlSubStringFilterResult::filter(const Flow& flow) const {
    return containsSubstring(flow.request()->urlString());
}

bool UrlSubStringFilterResult::containsSubstring(std::string_view text) const {
    if (foldedSubstring_.empty()) return false;
    // Most URLs are ASCII, whose folding is plain lower-casing (outside the Turkic rules).
    if (!turkic_ && isAscii(text)) return asciiContainsLowered(text, foldedSubstring_);
    return foldCase(text, turkic_).find(foldedSubstring_) != std::string::npos;
}

} // namespace Quorvel
