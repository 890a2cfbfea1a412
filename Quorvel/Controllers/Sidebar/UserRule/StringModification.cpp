#include "Quorvel/Controllers/Sidebar/UserRule/StringModification.h"

#include "CoreTolvan/Util/Base64.h"
#include "Quorvel/Core/KeyedArchive.h"

namespace Quorvel {

namespace {

constexpr std::pair<std::string_view, StringModification::Case> caseCodes[] = {
    {"arbitrary", StringModification::Case::arbitrary},
    {"keyword", StringModification::Case::keyword},
    {"regex", StringModification::Case::regex},
    {"urlPattern", StringModification::Case::urlPattern},
};

constexpr char mark = '"';

std::string inMarks(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(mark);
    out.append(text);
    out.push_back(mark);
    return out;
}

} // namespace

std::string_view StringModification::rawValue(Case kind) {
    return codeText(caseCodes, kind);
}

std::optional<StringModification::Case> StringModification::caseWithRawValue(std::string_view text) {
    for (const auto& [code, value] : caseCodes) {
        if (code == text) return value;
    }
    return std::nullopt;
}

StringModification::Keyword::Keyword(std::string keyword, std::string replacement, bool isCaseInsensitive)
    : keyword(std::move(keyword)),
      replacement(std::move(replacement)),
      isCaseInsensitive(isCaseInsensitive),
      prepared_(std::make_shared<const KeywordReplacement>(this->keyword, isCaseInsensitive)) {}

StringModification StringModification::arbitrary(std::string value) {
    return StringModification(Arbitrary{std::move(value)});
}

StringModification StringModification::keyword(std::string keyword, std::string replacement, bool isCaseInsensitive) {
    return StringModification(Keyword(std::move(keyword), std::move(replacement), isCaseInsensitive));
}

StringModification StringModification::regex(RegularExpression expression, std::string replacementTemplate) {
    return StringModification(Regex{std::move(expression), std::move(replacementTemplate)});
}

StringModification StringModification::urlPattern(URLPattern matchPattern, URLPattern templatePattern) {
    return StringModification(UrlPattern{std::move(matchPattern), std::move(templatePattern)});
}

StringModification::Case StringModification::modificationCase() const {
    if (std::holds_alternative<Arbitrary>(value_)) return Case::arbitrary;
    if (std::holds_alternative<Keyword>(value_)) return Case::keyword;
    if (std::holds_alternative<UrlPattern>(value_)) return Case::urlPattern;
    return Case::regex;
}

std::optional<std::string> StringModification::apply(std::string_view text) const {
    if (const auto* arbitrary = std::get_if<Arbitrary>(&value_)) return arbitrary->value;
    if (const auto* keyword = std::get_if<Keyword>(&value_)) return keyword->prepared_->apply(text, keyword->replacement);
    if (const auto* patterns = std::get_if<UrlPattern>(&value_)) {
        auto values = patterns->matchPattern.match(text);
        if (!values) return std::nullopt;
        return patterns->templatePattern.stringify(*values);
    }
    const auto& regex = std::get<Regex>(value_);
    return regex.expression.replacingMatches(text, regex.replacementTemplate);
}

std::string StringModification::description() const {
    if (std::holds_alternative<Arbitrary>(value_)) return "set to arbitrary value";
    if (const auto* keyword = std::get_if<Keyword>(&value_)) {
        return "replace " + inMarks(keyword->keyword) + " with " + inMarks(keyword->replacement);
    }
    if (std::holds_alternative<UrlPattern>(value_)) return {};
    const auto& regex = std::get<Regex>(value_);
    return "replace matches of regex " + inMarks(regex.expression.pattern()) + " with template " +
           inMarks(regex.replacementTemplate);
}

nlohmann::json StringModification::encode() const {
    nlohmann::json object = {{"type", rawValue(modificationCase())}};
    if (const auto* arbitrary = std::get_if<Arbitrary>(&value_)) {
        object["replacement"] = arbitrary->value;
    } else if (const auto* keyword = std::get_if<Keyword>(&value_)) {
        object["pattern"] = keyword->keyword;
        object["replacement"] = keyword->replacement;
        object["isCaseInsensitive"] = keyword->isCaseInsensitive;
    } else if (const auto* patterns = std::get_if<UrlPattern>(&value_)) {
        object["pattern"] = patterns->matchPattern.encode();
        object["replacement"] = patterns->templatePattern.encode();
    } else {
        const auto& regex = std::get<Regex>(value_);
        object["pattern"] = CoreTolvan::base64Encode(regex.expression.archivedData());
        object["replacement"] = regex.replacementTemplate;
    }
    return object;
}

StringModification StringModification::decode(const JSONValueReader& reader) {
    const JSONValueReader type = reader.required("type");
    switch (type.code("Case", caseCodes)) {
    case Case::arbitrary:
        return arbitrary(reader.required("replacement").string());
    case Case::keyword: {
        std::string keywordText = reader.required("pattern").string();
        std::string replacement = reader.required("replacement").string();
        const bool isCaseInsensitive = reader.required("isCaseInsensitive").boolean();
        return keyword(std::move(keywordText), std::move(replacement), isCaseInsensitive);
    }
    case Case::regex: {
        const JSONValueReader pattern = reader.required("pattern");
        const std::vector<std::uint8_t> archive = pattern.data();
        std::optional<RegularExpression> expression;
        try {
            expression = RegularExpression::unarchive(archive);
        } catch (const KeyedArchive::DecodingError&) {
            // Anything but an archived expression, readable or not, fails alike and silently.
            pattern.fail(DecodingError::Kind::dataCorrupted, "");
        }
        return regex(std::move(*expression), reader.required("replacement").string());
    }
    case Case::urlPattern: {
        URLPattern matchPattern = URLPattern::decode(reader.required("pattern"));
        return urlPattern(std::move(matchPattern), URLPattern::decode(reader.required("replacement")));
    }
    }
    type.failInvalidCode("Case", type.string());
}

} // namespace Quorvel
