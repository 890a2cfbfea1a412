#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel::FlowText {

// Small text helpers shared by the flow model: UTF-8 checks and the two percent-encodings that
// write query items back into text.

// Appends the byte as "%XX", upper-case hexadecimal.
void appendEscaped(std::string& out, unsigned char byte);

// Appends URL text as a request line carries it: what it cannot (spaces, other controls, bytes past
// ASCII) percent-encoded, as a browser sends a typed URL; a "%" is left as written.
void appendForRequestLine(std::string& out, std::string_view text);

bool isWellFormedUTF8(std::string_view text);
bool isWellFormedUTF8(std::span<const std::uint8_t> bytes);

// The bytes viewed as text, without copying.
inline std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::vector<std::uint8_t> toBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()),
            reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()};
}

// Every character that is not a Unicode letter, mark or digit written as "%XX" per UTF-8 byte,
// upper-case hexadecimal. Nothing when the text is not well-formed UTF-8.
std::optional<std::string> percentEncodeExceptAlphanumerics(std::string_view text);

// What a form body writes for one query item's name or value: a space as "+"; every other byte
// outside the characters a URL query allows, and "%", "&" and "+" (and "=" in a name), as "%XX".
// Reading the text back with the form reader gives the same name and value.
std::string percentEncodeFormComponent(std::string_view text, bool isName);

// A URL-encoded form text read as items: nothing when the text is not a valid URL query (a
// character a query does not allow, a "%" without two hexadecimal digits); items split at "&",
// name and value at the first "=", each decoded as a form decodes it: "+" is a space, then
// "%XX" is a byte (a part whose bytes are then not UTF-8 stays as it was written). The query
// items of URLs are not read so: there "+" stays "+".
struct FormItem {
    std::string name;
    std::optional<std::string> value;
};
std::optional<std::vector<FormItem>> parseFormText(std::string_view text);

// The form text as a server reads it: split at every "&" (a "#" is part of the text) and at each
// piece's first "=", "+" a space, "%XX" a byte, whatever bytes result. Nothing when the text is
// not a valid form text. Each item keeps the piece as it was written.
struct WrittenFormItem {
    std::string_view written;
    std::string name;
    std::optional<std::string> value;
};
std::optional<std::vector<WrittenFormItem>> parseFormBytes(std::string_view text);

// Whether JSON text nests its arrays and objects no deeper than `limit`; strings are skipped.
// Checked before parsing, so that a hostile document cannot exhaust the parser's stack.
bool jsonNestingWithin(std::string_view text, std::size_t limit);
inline bool jsonNestingWithin(std::span<const std::uint8_t> text, std::size_t limit) {
    return jsonNestingWithin(asText(text), limit);
}

// Lower-case ASCII copy.
std::string asciiLowercase(std::string_view text);

// An error text as a sentence of an alert: a full stop at its end, unless it has one.
std::string asSentence(std::string text);

} // namespace Quorvel::FlowText
