#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CoreTolvan {

// The text encodings a charset parameter can name (see ContentType::charsetEncodings), and ISO
// Latin-1, in which HAR files carry body texts.
enum class TextEncoding {
    utf8,
    ascii,
    gb18030,
    isoLatin1,
};

// Whether the text is well-formed UTF-8.
bool isWellFormedUTF8(std::string_view text);

// The character that starts at `index` in `length` bytes of UTF-8 (index < length), read as ICU's
// U8_NEXT reads it, with `index` moved past it; negative for an ill-formed sequence, which
// `index` is moved past. Positions count in std::size_t: the macro's own count is 32 bits, which
// a body can pass.
std::int32_t nextUTF8Character(const std::uint8_t* bytes, std::size_t& index, std::size_t length);

// Bytes in the given encoding turned into UTF-8 text; nothing when the bytes are not valid in it
// (ill-formed UTF-8, a byte above 0x7F for ASCII, an illegal GB 18030 sequence). Every byte
// sequence is ISO Latin-1 text.
std::optional<std::string> decodeText(std::span<const std::uint8_t> bytes, TextEncoding encoding);

// UTF-8 text turned into bytes of the given encoding; nothing when the text is not well-formed
// UTF-8 or holds a character the encoding cannot represent (anything beyond ASCII for ASCII,
// beyond U+00FF for ISO Latin-1).
std::optional<std::vector<std::uint8_t>> encodeText(std::string_view text, TextEncoding encoding);

// A short name for logs and tests: "UTF-8", "US-ASCII", "GB18030", "ISO-8859-1".
std::string_view textEncodingName(TextEncoding encoding);

} // namespace CoreTolvan
