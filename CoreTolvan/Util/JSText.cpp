#include "CoreTolvan/Util/JSText.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

namespace CoreTolvan {

namespace {
constexpr UChar32 replacementCharacter = 0xFFFD;

// ASCII without a NUL, which the engine keeps one byte a character when it is handed UTF-8.
bool isPlainASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) - 1u < 0x7Fu; });
}

// The UTF-16 units that a well-formed UTF-8 text stands for.
std::size_t utf16Units(std::string_view utf8) {
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}
} // namespace

JSStringRef JSText::create(std::string_view utf8) {
    if (utf8.size() > INT32_MAX / 2) return nullptr;
    // A long ASCII text (a body, most often) takes half the memory in the engine this way, and so
    // does everything a script makes of it.
    if (isPlainASCII(utf8)) return JSStringCreateWithUTF8CString(std::string(utf8).c_str());
    std::u16string utf16(utf8.size() + 1, u'\0');
    int32_t units = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &units, utf8.data(),
                         static_cast<int32_t>(utf8.size()), replacementCharacter, nullptr, &status);
    if (U_FAILURE(status)) return nullptr;
    return JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(utf16.data()), static_cast<size_t>(units));
}

std::string JSText::utf8(JSStringRef string) {
    const size_t units = JSStringGetLength(string);
    if (units == 0 || units > INT32_MAX / 3) return {};
    {
        // Straight from the engine's characters, with no copy of them two bytes each; only the
        // bytes written take memory. It stops at a lone surrogate, which ICU replaces below.
        const size_t capacity = JSStringGetMaximumUTF8CStringSize(string);
        const std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
        const size_t written = buffer ? JSStringGetUTF8CString(string, buffer.get(), capacity) : 0;
        if (written > 0) {
            std::string_view text(buffer.get(), written - 1);
            if (utf16Units(text) == units) return std::string(text);
        }
    }
    const auto* chars = reinterpret_cast<const UChar*>(JSStringGetCharactersPtr(string));
    std::string out(units * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, chars, static_cast<int32_t>(units),
                       replacementCharacter, nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

namespace {

template <typename Bytes> bool writeASCII(JSStringRef string, Bytes& out) {
    out.clear();
    const size_t units = JSStringGetLength(string);
    if (units > INT32_MAX / 3) return false;
    // With room for the terminating NUL, which the engine writes.
    out.resize(units + 1);
    const size_t written = JSStringGetUTF8CString(string, reinterpret_cast<char*>(out.data()), out.size());
    const bool ascii = written == units + 1 && std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(units),
                                                           [](auto c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        out.clear();
        return false;
    }
    out.resize(units);
    return true;
}

} // namespace

bool JSText::asciiInto(JSStringRef string, std::string& out) {
    return writeASCII(string, out);
}

bool JSText::asciiInto(JSStringRef string, std::vector<std::uint8_t>& out) {
    return writeASCII(string, out);
}

JSValueRef JSText::makeValue(JSContextRef ctx, std::string_view utf8) {
    JSStringHolder string(create(utf8));
    if (!string) return nullptr;
    return JSValueMakeString(ctx, string.get());
}

std::optional<std::string> JSText::ofValue(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
    JSValueRef thrown = nullptr;
    JSStringHolder string(JSValueToStringCopy(ctx, value, &thrown));
    if (exception) *exception = thrown;
    if (thrown || !string) return std::nullopt;
    return utf8(string.get());
}

} // namespace CoreTolvan
