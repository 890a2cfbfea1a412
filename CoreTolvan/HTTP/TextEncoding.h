#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CoreTolvan {

// The text encodings a charset parameter can name (see ContentType::charsetEncodings).
enum class TextEncoding {
    utf8,
    ascii,
    gb18030,
};

// Bytes in the given encoding turned into UTF-8 text; nothing when the bytes are not valid in it
// (ill-formed UTF-8, a byte above 0x7F for ASCII, an illegal GB 18030 sequence).
std::optional<std::string> decodeText(std::span<const std::uint8_t> bytes, TextEncoding encoding);

// UTF-8 text turned into bytes of the given encoding; nothing when the text is not well-formed
// UTF-8 or holds a character the encoding cannot represent (anything beyond ASCII for ASCII).
std::optional<std::vector<std::uint8_t>> encodeText(std::string_view text, TextEncoding encoding);

// A short name for logs and tests: "UTF-8", "US-ASCII", "GB18030".
std::string_view textEncodingName(TextEncoding encoding);

} // namespace CoreTolvan
