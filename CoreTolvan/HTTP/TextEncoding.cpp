#include "CoreTolvan/HTTP/TextEncoding.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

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

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// A GB 18030 converter that stops at the first sequence it cannot convert, in either direction.
// Converters are not thread-safe, so every call opens its own (ICU caches the table).
Converter openGB18030() {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open("gb18030", &status));
    if (U_FAILURE(status)) return nullptr;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return nullptr;
    return converter;
}

std::optional<std::string> decodeGB18030(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > INT32_MAX / 2) return std::nullopt;
    Converter converter = openGB18030();
    if (!converter) return std::nullopt;
    // Every GB 18030 byte gives at most one UTF-16 unit.
    std::u16string utf16(bytes.size() + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t units = ucnv_toUChars(converter.get(), utf16.data(), static_cast<int32_t>(utf16.size()),
                                        reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string utf8(static_cast<std::size_t>(units) * 3, '\0');
    int32_t length = 0;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &length, utf16.data(), units, &status);
    if (U_FAILURE(status)) return std::nullopt;
    utf8.resize(static_cast<std::size_t>(length));
    return utf8;
}

std::optional<std::vector<std::uint8_t>> encodeGB18030(std::string_view text) {
    if (text.size() > INT32_MAX / 4) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::u16string utf16(text.size() + 1, u'\0');
    int32_t units = 0;
    u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &units, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt; // ill-formed UTF-8
    Converter converter = openGB18030();
    if (!converter) return std::nullopt;
    // A UTF-16 unit takes at most 4 bytes in GB 18030 (a surrogate pair takes 4 in all).
    std::vector<std::uint8_t> out(static_cast<std::size_t>(units) * 4 + 1);
    const int32_t length = ucnv_fromUChars(converter.get(), reinterpret_cast<char*>(out.data()),
                                           static_cast<int32_t>(out.size()), utf16.data(), units, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string decodeLatin1(std::span<const std::uint8_t> bytes) {
    std::string utf8;
    utf8.reserve(bytes.size() + bytes.size() / 4);
    for (auto b : bytes) {
        if (b < 0x80) {
            utf8.push_back(static_cast<char>(b));
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (b >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return utf8;
}

std::optional<std::vector<std::uint8_t>> encodeLatin1(std::span<const std::uint8_t> utf8) {
    if (utf8.size() > INT32_MAX) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(utf8.size());
    const auto length = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(utf8.data(), i, length, c);
        if (c < 0 || c > 0xFF) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

} // namespace

bool isWellFormedUTF8(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        // ASCII runs are the common case: looked at eight bytes at a time.
        if (s[i] < 0x80) {
            ++i;
            for (std::uint64_t word = 0; i + 8 <= length; i += 8) {
                std::memcpy(&word, s + i, sizeof word);
                if (word & 0x8080808080808080ULL) break;
            }
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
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
        if (!isASCII(bytes)) return std::nullopt;
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    case TextEncoding::gb18030:
        return encodeGB18030(text);
    case TextEncoding::isoLatin1:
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
