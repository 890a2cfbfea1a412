#include "Quorvel/Core/RegularExpression.h"

#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace Quorvel {

namespace {

constexpr const char* className = "NSRegularExpression";

std::uint32_t icuFlags(RegularExpression::Options options) {
    std::uint32_t flags = 0;
    if (options & RegularExpression::caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options & RegularExpression::allowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
    if (options & RegularExpression::ignoreMetacharacters) flags |= UREGEX_LITERAL;
    if (options & RegularExpression::dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    if (options & RegularExpression::anchorsMatchLines) flags |= UREGEX_MULTILINE;
    if (options & RegularExpression::useUnixLineSeparators) flags |= UREGEX_UNIX_LINES;
    if (options & RegularExpression::useUnicodeWordBoundaries) flags |= UREGEX_UWORD;
    return flags;
}

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

} // namespace

struct RegularExpression::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

RegularExpression::RegularExpression(std::string pattern, Options options, std::shared_ptr<const Compiled> compiled)
    : pattern_(std::move(pattern)), options_(options), compiled_(std::move(compiled)) {}

std::optional<RegularExpression> RegularExpression::make(std::string pattern, Options options, std::string* error) {
    if (pattern.size() > static_cast<std::size_t>(INT32_MAX)) {
        if (error) *error = "pattern too long";
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    auto compiled = std::make_shared<Compiled>();
    compiled->pattern.reset(icu::RegexPattern::compile(unicode(pattern), icuFlags(options), parseError, status));
    if (U_FAILURE(status) || !compiled->pattern) {
        if (error) *error = u_errorName(status);
        return std::nullopt;
    }
    return RegularExpression(std::move(pattern), options, std::move(compiled));
}

bool RegularExpression::matchesWholeText(std::string_view text) const {
    UErrorCode status = U_ZERO_ERROR;
    UText* input = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return false;
    bool matched = false;
    {
        // The matcher reads the caller's bytes in place; it is gone before the text is closed.
        std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
        if (U_SUCCESS(status) && matcher) {
            matcher->reset(input);
            matched = matcher->matches(status);
            if (U_FAILURE(status)) matched = false;
        }
    }
    utext_close(input);
    return matched;
}

std::optional<std::string> RegularExpression::replacingMatches(std::string_view text, std::string_view replacementTemplate) const {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = unicode(text);  // outlives the matcher, which refers to it
    const icu::UnicodeString replacement = unicode(replacementTemplate);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return std::nullopt;

    icu::UnicodeString output;
    std::size_t count = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        matcher->appendReplacement(output, replacement, status);
        if (U_FAILURE(status)) return std::nullopt;
        ++count;
    }
    if (U_FAILURE(status) || count == 0) return std::nullopt;
    matcher->appendTail(output);
    std::string result;
    output.toUTF8String(result);
    return result;
}

std::vector<std::uint8_t> RegularExpression::archivedData() const {
    KeyedArchive::Writer writer;
    const KeyedArchive::Uid root = encode(writer);
    return writer.finish(root);
}

RegularExpression RegularExpression::unarchive(std::span<const std::uint8_t> bytes) {
    KeyedArchive::Reader reader(bytes);
    return decode(reader, reader.root());
}

KeyedArchive::Uid RegularExpression::encode(KeyedArchive::Writer& writer) const {
    const KeyedArchive::Uid uid = writer.reserve();
    auto object = writer.object({className, "NSObject"});
    object.set("NSPattern", writer.string(pattern_));
    object.set("NSOptions", static_cast<std::int64_t>(options_));
    writer.place(uid, std::move(object));
    return uid;
}

RegularExpression RegularExpression::decode(KeyedArchive::Reader& reader, KeyedArchive::Uid uid) {
    using Error = KeyedArchive::DecodingError;
    KeyedArchive::Reader::Visit visit(reader, uid);
    if (reader.kindOf(uid) != KeyedArchive::Reader::EntryKind::keyedObject)
        throw Error(Error::Kind::unsupportedClass, "expected NSRegularExpression");
    const auto object = reader.object(uid);
    if (object.className() != className) throw Error(Error::Kind::unsupportedClass, object.className());

    std::string pattern = reader.decodeString(object.requiredUid("NSPattern"));
    const std::int64_t options = object.integer("NSOptions").value_or(0);
    if (options < 0 || options > static_cast<std::int64_t>(UINT32_MAX)) throw Error(Error::Kind::damaged, "NSOptions out of range");

    std::string reason;
    auto expression = make(std::move(pattern), static_cast<Options>(options), &reason);
    if (!expression) throw Error(Error::Kind::damaged, "NSPattern does not compile: " + reason);
    return std::move(*expression);
}

} // namespace Quorvel
