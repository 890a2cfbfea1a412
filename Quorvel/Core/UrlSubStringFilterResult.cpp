#include "Quorvel/Core/UrlSubStringFilterResult.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace Quorvel {

namespace {

bool usesTurkicCaseRules() {
    const char* language = icu::Locale::getDefault().getLanguage();
    return std::strcmp(language, "tr") == 0 || std::strcmp(language, "az") == 0;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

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
    foldedSubstring_ = foldCase(substring_, turkic_);
    follow(store);
}

bool UrlSubStringFilterResult::filter(const Flow& flow) const {
    return containsSubstring(flow.request()->urlString());
}

bool UrlSubStringFilterResult::containsSubstring(std::string_view text) const {
    if (foldedSubstring_.empty()) return false;
    // Most URLs are ASCII, whose folding is plain lower-casing (outside the Turkic rules).
    if (!turkic_ && isAscii(text)) {
        thread_local std::string lowered;
        lowered.resize(text.size());
        std::transform(text.begin(), text.end(), lowered.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        return std::string_view(lowered).find(foldedSubstring_) != std::string_view::npos;
    }
    return foldCase(text, turkic_).find(foldedSubstring_) != std::string::npos;
}

} // namespace Quorvel
