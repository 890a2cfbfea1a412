#include "Quorvel/Session/HARBodyText.h"

#include "CoreTolvan/HTTP/ContentType.h"
#include "Quorvel/Core/FlowHttpMessageBody.h"
#include "Quorvel/Core/FlowText.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace Quorvel::HARBodyText {

namespace {

using CoreTolvan::TextEncoding;

// The names of ISO Latin-1 (lower case).
bool namesLatin1(std::string_view charset) {
    static constexpr std::array<std::string_view, 10> names{
        "iso-8859-1", "iso8859-1", "iso_8859-1", "iso_8859-1:1987", "iso-ir-100",
        "latin1",     "l1",        "ibm819",     "cp819",           "csisolatin1",
    };
    return std::find(names.begin(), names.end(), FlowText::asciiLowercase(charset)) != names.end();
}

// Whether a text can only be bytes written one ISO Latin-1 character each: every character is
// one, one is past ASCII (else both readings agree), and one is a control character no text
// holds (tab, line feed, form feed and carriage return are text).
bool isLatin1Bytes(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    bool pastASCII = false;
    bool control = false;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = s[i];
        if (c < 0x80) {
            ++i;
        } else {
            U8_NEXT(s, i, length, c);
            if (c < 0 || c > 0xFF) return false;
            pastASCII = true;
        }
        control = control || (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || (c >= 0x7F && c < 0xA0);
    }
    return pastASCII && control;
}

} // namespace

TextEncoding encodingOf(const CoreTolvan::ContentType* field, const CoreTolvan::ContentType* mimeType) {
    for (const auto* contentType : {field, mimeType}) {
        if (!contentType) continue;
        if (auto encoding = contentType->encoding()) return *encoding;
        const auto charset = contentType->parameters().find("charset");
        if (charset != contentType->parameters().end() && namesLatin1(charset->second)) return TextEncoding::isoLatin1;
    }
    return TextEncoding::utf8;
}

std::optional<std::vector<std::uint8_t>> bytes(std::string_view text, TextEncoding encoding, Kind kind,
                                               const std::optional<std::string>& mark) {
    if (mark && FlowText::asciiLowercase(*mark) == FlowText::asciiLowercase(latin1Bytes)) {
        if (auto encoded = CoreTolvan::encodeText(text, TextEncoding::isoLatin1)) return encoded;
    }
    if (encoding == TextEncoding::utf8 && kind == Kind::postData && isLatin1Bytes(text)) encoding = TextEncoding::isoLatin1;
    if (auto encoded = CoreTolvan::encodeText(text, encoding)) return encoded;
    return CoreTolvan::encodeText(text, TextEncoding::utf8);
}

std::optional<JSONPieceStrings::Form> form(const FlowHttpMessageBody& body, TextEncoding encoding, Kind kind) {
    // Every byte sequence reads as ISO Latin-1, and a body's own text in it is those characters.
    if (encoding == TextEncoding::isoLatin1) return JSONPieceStrings::Form::latin1;
    const auto string = body.string();
    if (!string) return std::nullopt;
    bool readsBack;
    const auto& data = body.data();
    if (encoding == TextEncoding::utf8 && !(kind == Kind::postData && isLatin1Bytes(*string))) {
        // A body's text is well-formed: in UTF-8 it is its bytes, most often the very same.
        const std::string_view dataText = FlowText::asText(data);
        readsBack = (string->data() == dataText.data() && string->size() == dataText.size()) || *string == dataText;
    } else {
        const auto encoded = bytes(*string, encoding, kind);
        readsBack = encoded && *encoded == data;
    }
    if (readsBack) return JSONPieceStrings::Form::text;
    return std::nullopt;
}

} // namespace Quorvel::HARBodyText
