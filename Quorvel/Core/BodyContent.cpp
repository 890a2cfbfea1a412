/*
 * Holds a body as one variant and answers questions about its kind, JSON validity and equality.
 * JSON has two forms, a value or a text, which share one kind; jsonValue bridges them by parsing
 * the text on demand. Code that can work from the text alone asks jsonTextValue first and so
 * avoids that parse.
 */
#include "Quorvel/Core/BodyContent.h"

#include "Quorvel/Core/FlowText.h"

#include <cmath>
#include <mutex>

namespace Quorvel {

// A once_flag can be neither copied nor moved, so it lives behind a shared_ptr that copies of the
// content share. The value starts as JSON null and stays so if parsing fails.
struct BodyContent::JsonText::Parsed {
    std::once_flag once;
    nlohmann::json value;
};

BodyContent BodyContent::jsonText(CoreTolvan::SharedBytes text) {
    return BodyContent(JsonText{std::move(text), std::make_shared<JsonText::Parsed>()});
}

BodyContent::Kind BodyContent::kind() const {
    // The cast relies on the variant listing its alternatives in the order of Kind: index 3,
    // QueryItems, is form. JsonText has index 4, beyond the last Kind, so it is mapped to json
    // first.
    return std::holds_alternative<JsonText>(value_) ? Kind::json : static_cast<Kind>(value_.index());
}

const nlohmann::json& BodyContent::jsonValue() const {
    const auto* text = std::get_if<JsonText>(&value_);
    if (!text) return std::get<nlohmann::json>(value_);
    // Threads that ask at the same time through different copies wait here for a single parse. The
    // returned reference lives as long as some copy holds the parsed state.
    std::call_once(text->parsed->once, [text] {
        // A document by the maker's contract; should it not parse, it reads as null.
        auto parsed = nlohmann::json::parse(text->text.begin(), text->text.end(), nullptr, false);
        if (!parsed.is_discarded()) text->parsed->value = std::move(parsed);
    });
    return text->parsed->value;
}

const CoreTolvan::SharedBytes* BodyContent::jsonTextValue() const {
    const auto* text = std::get_if<JsonText>(&value_);
    return text ? &text->text : nullptr;
}

bool BodyContent::isJsonDocumentText(std::string_view text) {
    return !text.empty() && (text.front() == '{' || text.front() == '[') &&
           FlowText::jsonNestingWithin(text, maximumJsonDepth);
}

bool BodyContent::isSerializable(const BodyContent& content) {
    if (content.kind() != Kind::json) return false;
    // The text test comes first, so JSON kept as text is accepted without being parsed.
    return content.jsonTextValue() || isSerializableJson(content.jsonValue());
}

const std::vector<std::string_view>& BodyContent::compatibleMimeTypes(const BodyContent& content) {
    static const std::vector<std::string_view> json{"application/json", "application/x-javascript", "text/javascript",
                                                    "text/x-javascript", "text/x-json",           "text/json"};
    static const std::vector<std::string_view> form{"application/x-www-form-urlencoded"};
    static const std::vector<std::string_view> none;
    switch (content.kind()) {
    case Kind::json: return json;
    case Kind::form: return form;
    case Kind::data:
    case Kind::string: return none;
    }
    return none;
}

bool BodyContent::isSerializableJson(const nlohmann::json& value) {
    // Walked with a stack of our own: a value may nest deeper than the thread's stack allows.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        // A copy, not a reference: pop_back and the later emplace_back calls would invalidate a
        // reference into the vector.
        const auto [current, depth] = pending.back();
        pending.pop_back();
        switch (current->type()) {
        case nlohmann::json::value_t::number_float:
            if (!std::isfinite(current->get<double>())) return false;
            break;
        case nlohmann::json::value_t::string:
            if (!FlowText::isWellFormedUTF8(current->get_ref<const std::string&>())) return false;
            break;
        case nlohmann::json::value_t::object:
            // Depth counts the containers around this one. The 512th nested level has depth 511
            // and passes, while the 513th has depth 512 and is refused.
            if (depth + 1 > maximumJsonDepth) return false;
            for (auto it = current->begin(); it != current->end(); ++it) {
                if (!FlowText::isWellFormedUTF8(it.key())) return false;
                pending.emplace_back(&it.value(), depth + 1);
            }
            break;
        case nlohmann::json::value_t::array:
            if (depth + 1 > maximumJsonDepth) return false;
            for (const auto& element : *current) pending.emplace_back(&element, depth + 1);
            break;
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            return false;
        default:
            break;
        }
    }
    return true;
}

bool BodyContent::operator==(const BodyContent& other) const {
    if (kind() != other.kind()) return false;
    switch (kind()) {
    case Kind::data: return dataValue() == other.dataValue();
    case Kind::string: return stringValue() == other.stringValue();
    case Kind::json: {
        const auto* text = jsonTextValue();
        const auto* otherText = other.jsonTextValue();
        // Equal texts settle it without parsing. Texts that differ only in spacing, such as [1,2]
        // and [1, 2], go on to the comparison by value.
        if (text && otherText && *text == *otherText) return true;
        return jsonValue() == other.jsonValue();
    }
    case Kind::form: {
        const auto& a = formValue();
        const auto& b = other.formValue();
        if (a.size() != b.size()) return false;
        // Items are compared by position, so a=1 then b=2 differs from b=2 then a=1. The pointers
        // are dereferenced unchecked and must not be null.
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i]->name() != b[i]->name() || a[i]->value() != b[i]->value()) return false;
        }
        return true;
    }
    }
    return false;
}

} // namespace Quorvel
