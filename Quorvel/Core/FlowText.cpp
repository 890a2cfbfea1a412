/*
 * Checks, decodes and writes URL and form text byte by byte, without regard to locale. Both form
 * readers check the text before decoding it, which lets decodeFormBytes read the two digits after
 * a "%" without a bounds check. parseFormText builds on parseFormBytes: it cuts the fragment off
 * first, then puts back the written form of parts that do not decode to UTF-8.
 */
#include "Quorvel/Core/FlowText.h"

#include "CoreTolvan/HTTP/FlowURL.h"
#include "CoreTolvan/HTTP/TextEncoding.h"

namespace Quorvel::FlowText {

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// RFC 3986 query and fragment characters apart from "%": unreserved, sub-delims, ":", "@", "/", "?".
bool isQueryCharacter(char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/': case '?':
        return true;
    default:
        return false;
    }
}

bool isValidQueryText(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%41" has size 3 and passes, while "%4" has
            // size 2 and fails, as i + 2 is 2.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!isQueryCharacter(c)) return false;
    }
    return true;
}

// Expects a character that isHex accepts; any other gives a meaningless number.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// For text that passed isValidQueryText.
std::string decodeFormBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%') {
            // For "%4A" this is 4 * 16 + 10 = 74, the letter "J".
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

void appendEscaped(std::string& out, unsigned char byte) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hexDigits[byte >> 4]);
    out.push_back(hexDigits[byte & 0x0F]);
}

void appendForRequestLine(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            appendEscaped(out, byte);
        } else {
            out.push_back(c);
        }
    }
}

bool isWellFormedUTF8(std::string_view text) { return CoreTolvan::isWellFormedUTF8(text); }

bool isWellFormedUTF8(std::span<const std::uint8_t> bytes) {
    return isWellFormedUTF8(asText(bytes));
}

std::optional<std::string> percentEncodeExceptAlphanumerics(std::string_view text) {
    if (!isWellFormedUTF8(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // Moves `i` past the whole character, so start to i spans its bytes. The set is asked
        // about the character, but the escapes are written per byte: a character of two bytes
        // outside the set becomes two "%XX" groups.
        const std::int32_t c = CoreTolvan::nextUTF8Character(s, i, text.size());
        if (CoreTolvan::percentEncodingAllowedCharacters.contains(static_cast<char32_t>(c))) {
            out.append(text.substr(start, i - start));
        } else {
            for (std::size_t k = start; k < i; ++k) appendEscaped(out, s[k]);
        }
    }
    return out;
}

std::string percentEncodeFormComponent(std::string_view text, bool isName) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // "%" is no query character here, so it is escaped as well. "a&b=c" becomes "a%26b%3Dc" as
        // a name but "a%26b=c" as a value, since a reader splits only at the first "=".
        const bool keep = isQueryCharacter(c) && c != '&' && c != '+' && !(isName && c == '=');
        if (c == ' ') {
            out.push_back('+');
        } else if (keep) {
            out.push_back(c);
        } else {
            appendEscaped(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::optional<std::vector<FormItem>> parseFormText(std::string_view text) {
    // The fragment must be valid but gives no item: "a=1#b" yields the value "1", where
    // parseFormBytes yields "1#b". A second "#" fails the check, as "#" is no query character.
    const std::size_t hash = text.find('#');
    if (hash != std::string_view::npos && !isValidQueryText(text.substr(hash + 1))) return std::nullopt;
    auto written = parseFormBytes(text.substr(0, hash));
    if (!written) return std::nullopt;
    // A part whose bytes are not UTF-8 stays as it was written.
    auto readable = [](std::string& decoded, std::string_view part) {
        return isWellFormedUTF8(decoded) ? std::move(decoded) : std::string(part);
    };
    std::vector<FormItem> items;
    items.reserve(written->size());
    for (auto& item : *written) {
        // Without "=" this is npos, and the name is then the whole piece. A value exists only when
        // "=" was found, so equals + 1 below stays in range.
        const std::size_t equals = item.written.find('=');
        FormItem form{readable(item.name, item.written.substr(0, equals)), std::nullopt};
        if (item.value) form.value = readable(*item.value, item.written.substr(equals + 1));
        items.push_back(std::move(form));
    }
    return items;
}

std::optional<std::vector<WrittenFormItem>> parseFormBytes(std::string_view text) {
    const std::size_t hash = text.find('#');
    if (!isValidQueryText(text.substr(0, hash)) ||
        (hash != std::string_view::npos && !isValidQueryText(text.substr(hash + 1)))) {
        return std::nullopt;
    }
    std::vector<WrittenFormItem> items;
    // Empty text has no items, but an empty piece within a text counts as one: "a&&b" gives three,
    // the middle one with an empty name and no value.
    if (text.empty()) return items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('&', start);
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::size_t equals = piece.find('=');
        // `written` is a view into the caller's text, which must outlive the items.
        WrittenFormItem item{piece, decodeFormBytes(piece.substr(0, equals)), std::nullopt};
        // "a=" has an empty value and "a" has none; "a=b=c" has the value "b=c".
        if (equals != std::string_view::npos) item.value = decodeFormBytes(piece.substr(equals + 1));
        items.push_back(std::move(item));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return items;
}

std::string asciiLowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Counts brackets in one pass without recursion. With a limit of 2, "[[1]]" passes and "[[[1]]]"
// fails at the third "[". Whether brackets match or close is not checked.
bool jsonNestingWithin(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char byte : text) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets behind it stay uncounted.
            if (escaped) {
                escaped = false;
            } else if (byte == '\\') {
                escaped = true;
            } else if (byte == '"') {
                inString = false;
            }
            continue;
        }
        switch (byte) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > limit) return false;
            break;
        case ']':
        case '}':
            // A stray closing bracket must not wrap the unsigned depth round to a huge number.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return true;
}

// Empty text becomes a lone ".".
std::string asSentence(std::string text) {
    if (!text.ends_with('.')) text += '.';
    return text;
}

} // namespace Quorvel::FlowText
