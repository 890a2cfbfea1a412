#include "CoreTolvan/Util/JSText.h"

#include <unicode/ustring.h>

#include <climits>

namespace CoreTolvan {

namespace {
constexpr UChar32 replacementCharacter = 0xFFFD;
}

JSStringRef JSText::create(std::string_view utf8) {
    if (utf8.size() > INT32_MAX / 2) return nullptr;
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
