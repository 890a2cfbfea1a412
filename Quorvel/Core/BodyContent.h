#pragma once

#include "CoreTolvan/HTTP/FlowURL.h"
#include "CoreTolvan/Util/SharedBytes.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Quorvel {

// A message body given by kind, as rules, scripts, breakpoints and editors hand it over. The
// message it is set on turns it into bytes with its own charset.
class BodyContent {
public:
    using Bytes = std::vector<std::uint8_t>;
    using QueryItems = std::vector<std::shared_ptr<const CoreTolvan::FlowURL::QueryItem>>;

    enum class Kind { data, string, json, form };

    static BodyContent data(Bytes bytes) { return BodyContent(std::move(bytes)); }
    static BodyContent string(std::string text) { return BodyContent(std::move(text)); }
    // Only values that serialize as JSON belong here (finite numbers, well-formed UTF-8 text);
    // producers check with isSerializableJson before they answer.
    static BodyContent json(nlohmann::json value) { return BodyContent(std::move(value)); }
    // JSON kept as the text a JSON writer made (a script's): no value of ours is made of it unless
    // someone asks for jsonValue. Only a document belongs here: well-formed UTF-8, an object or an
    // array at the top, nesting no deeper than maximumJsonDepth; producers check with
    // isJsonDocumentText before they answer.
    static BodyContent jsonText(CoreTolvan::SharedBytes text);
    static BodyContent form(QueryItems items) { return BodyContent(std::move(items)); }

    Kind kind() const;

    // The payload of the matching kind; asking for another kind throws std::bad_variant_access.
    const Bytes& dataValue() const { return std::get<Bytes>(value_); }
    const std::string& stringValue() const { return std::get<std::string>(value_); }
    // JSON given as a text is parsed on the first call, once for all copies.
    const nlohmann::json& jsonValue() const;
    const QueryItems& formValue() const { return std::get<QueryItems>(value_); }
    // The text of JSON given as a text; null for JSON given as a value, and for every other kind.
    const CoreTolvan::SharedBytes* jsonTextValue() const;

    // Whether a JSON writer's text may be kept as jsonText: see there. The writer's text is
    // well-formed JSON; this looks only at its top and its depth.
    static bool isJsonDocumentText(std::string_view text);

    // The MIME types a message may keep for this kind without a new Content-Type: the JSON
    // family for json, the form type for form, none for data and string.
    static const std::vector<std::string_view>& compatibleMimeTypes(const BodyContent& content);

    // Arrays and objects nest no deeper than this in bodies, so that code walking a value
    // recursively cannot run out of stack.
    static constexpr std::size_t maximumJsonDepth = 512;

    // Whether JSON serialization accepts the value: no NaN or infinite number, no text that is not
    // well-formed UTF-8, no nesting deeper than maximumJsonDepth.
    static bool isSerializableJson(const nlohmann::json& value);
    // The same for any content: JSON given as a text always is; other kinds are not JSON.
    static bool isSerializable(const BodyContent& content);

    // Same kind and same payload (JSON by value, form items by name and value).
    bool operator==(const BodyContent& other) const;

private:
    // A JSON text, with its value once someone asked for it; shared by the copies.
    struct JsonText {
        CoreTolvan::SharedBytes text;
        struct Parsed;
        std::shared_ptr<Parsed> parsed;
    };

    explicit BodyContent(Bytes bytes) : value_(std::move(bytes)) {}
    explicit BodyContent(std::string text) : value_(std::move(text)) {}
    explicit BodyContent(nlohmann::json value) : value_(std::move(value)) {}
    explicit BodyContent(QueryItems items) : value_(std::move(items)) {}
    explicit BodyContent(JsonText text) : value_(std::move(text)) {}

    // In the order of Kind, then JSON as a text.
    std::variant<Bytes, std::string, nlohmann::json, QueryItems, JsonText> value_;
};

} // namespace Quorvel
