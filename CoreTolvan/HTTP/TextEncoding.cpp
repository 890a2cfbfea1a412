/*
 * Converts body bytes to UTF-8 text and back, with decodeText and encodeText choosing the path by
 * encoding. UTF-8 and ASCII input is only checked and then copied; GB 18030 goes through a
 * CharsetConverter and ISO Latin-1 is computed by hand. nextUTF8Character is the one place that
 * steps through multi-byte characters, and both the UTF-8 check and the Latin-1 encoder advance
 * through it. A conversion that fails gives nothing at all, not the part converted so far. No
 * state is kept between calls.
 */
#include "CoreTolvan/HTTP/TextEncoding.h"

#include "CoreTolvan/HTTP/Charset.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace CoreTolvan {

namespace {

bool isASCII(std::span<const std::uint8_t> bytes) {
    for (auto b : bytes) {
        if (b >= 0x80) return false;
    }
    return true;
}

// GB 18030 through the charset's converter, which takes any size a piece at a time (ICU's
// one-call conversions count in 32 bits) and stops at the first sequence it cannot convert.
template <typename Out>
std::optional<Out> convertGB18030(std::string_view in, CharsetConverter::Direction direction) {
    const Charset* charset = Charset::forLabel("gb18030");
    if (!charset) return std::nullopt;
    CharsetConverter converter(*charset, direction);
    Out out;
    out.reserve(in.size());
    if (!converter.add(in, true, out)) return std::nullopt;
    return out;
}

std::optional<std::string> decodeGB18030(std::span<const std::uint8_t> bytes) {
    const std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return convertGB18030<std::string>(in, CharsetConverter::Direction::decode);
}

std::optional<std::vector<std::uint8_t>> encodeGB18030(std::string_view text) {
    // Checked first, so ill-formed text is turned down here and does not reach the converter.
    if (!isWellFormedUTF8(text)) return std::nullopt;
    return convertGB18030<std::vector<std::uint8_t>>(text, CharsetConverter::Direction::encode);
}

std::string decodeLatin1(std::span<const std::uint8_t> bytes) {
    std::string utf8;
    // Room for one byte in four being above 0x7F, each of which takes two bytes in UTF-8; text
    // with more of them makes the string grow.
    utf8.reserve(bytes.size() + bytes.size() / 4);
    for (auto b : bytes) {
        if (b < 0x80) {
            utf8.push_back(static_cast<char>(b));
        } else {
            // b >> 6 is 2 or 3 here, so the lead byte is 0xC2 or 0xC3: 0xE9 becomes 0xC3 0xA9.
            utf8.push_back(static_cast<char>(0xC0 | (b >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return utf8;
}

std::optional<std::vector<std::uint8_t>> encodeLatin1(std::span<const std::uint8_t> utf8) {
    std::vector<std::uint8_t> out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        // Moves `i` past the character, which is why the loop has no step of its own.
        const std::int32_t c = nextUTF8Character(utf8.data(), i, utf8.size());
        // Negative is an ill-formed sequence; above 0xFF has no Latin-1 byte, such as U+20AC.
        if (c < 0 || c > 0xFF) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

} // namespace

std::int32_t nextUTF8Character(const std::uint8_t* bytes, std::size_t& index, std::size_t length) {
    // A character takes at most four bytes, so the macro never sees more than those.
    const std::uint8_t* at = bytes + index;
    // The minimum is taken in std::size_t, before the cast: narrowing a remainder of several
    // gigabytes first could give a wrong or negative window.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(length - index, 4));
    std::int32_t taken = 0;
    UChar32 c;
    U8_NEXT(at, taken, window, c);
    // U8_NEXT takes at least one byte even when the sequence is ill-formed, so callers that loop
    // on `index` always come to an end.
    index += static_cast<std::size_t>(taken);
    return c;
}

bool isWellFormedUTF8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t length = text.size();
    for (std::size_t i = 0; i < length;) {
        // ASCII runs are the common case: looked at eight bytes at a time.
        if (s[i] < 0x80) {
            ++i;
            for (std::uint64_t word = 0; length - i >= 8; i += 8) {
                // Copied rather than read through a cast pointer, since s + i need not be aligned
                // for a 64-bit read.
                std::memcpy(&word, s + i, sizeof word);
                // The mask tests the top bit of all eight bytes, so byte order does not matter.
                // `i` stays at the start of the word, and the outer loop then passes its leading
                // ASCII bytes.
                if (word & 0x8080808080808080ULL) break;
            }
            continue;
        }
        if (nextUTF8Character(s, i, length) < 0) return false;
    }
    return true;
}

std::optional<std::string> decodeText(std::span<const std::uint8_t> bytes, TextEncoding encoding) {
    switch (encoding) {
    case TextEncoding::utf8:
        if (!isWellFormedUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    case TextEncoding::ascii:
        if (!isASCII(bytes)) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    case TextEncoding::gb18030:
        return decodeGB18030(bytes);
    case TextEncoding::isoLatin1:
        return decodeLatin1(bytes);
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> encodeText(std::string_view text, TextEncoding encoding) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    switch (encoding) {
    case TextEncoding::utf8:
        if (!isWellFormedUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) return std::nullopt;
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    case TextEncoding::ascii:
        // A byte test is enough: every character beyond ASCII has only bytes from 0x80 up in
        // UTF-8.
        if (!isASCII(bytes)) return std::nullopt;
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    case TextEncoding::gb18030:
        return encodeGB18030(text);
    case TextEncoding::isoLatin1:
        // No separate check for well-formed text: the encoder finds ill-formed sequences as it
        // reads.
        return encodeLatin1(bytes);
    }
    return std::nullopt;
}

std::string_view textEncodingName(TextEncoding encoding) {
    switch (encoding) {
    case TextEncoding::utf8: return "UTF-8";
    case TextEncoding::ascii: return "US-ASCII";
    case TextEncoding::gb18030: return "GB18030";
    case TextEncoding::isoLatin1: return "ISO-8859-1";
    }
    return "";
}

} // namespace CoreTolvan
