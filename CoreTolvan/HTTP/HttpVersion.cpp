#include "CoreTolvan/HTTP/HttpVersion.h"


namespace CoreTolvan {

namespace {

// Decimal digits with an optional sign, 0 to 65535, no blanks.
std::optional<std::uint16_t> parseUInt16(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    if (negative && value != 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool hasHttpPrefix(std::string_view text)
{
    static constexpr std::string_view prefix = "http/";
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

} // namespace

std::string HttpVersion::description() const
{
    return "HTTP/" + std::to_string(major) + "." + std::to_string(minor);
}

std::optional<HttpVersion> HttpVersion::initWithString(std::string_view text)
{
    // Only ASCII letters matter after lower-casing: the rest must be digits, signs and dots.
    if (!hasHttpPrefix(text))
        return std::nullopt;
    text.remove_prefix(5);

    std::string_view pieces[2];
    std::size_t count = 0;
    while (!text.empty()) {
        const std::size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        if (!piece.empty()) {
            if (count == 2)
                return std::nullopt;
            pieces[count++] = piece;
        }
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    if (count != 2)
        return std::nullopt;
    const auto major = parseUInt16(pieces[0]);
    const auto minor = parseUInt16(pieces[1]);
    if (!major || !minor)
        return std::nullopt;
    return HttpVersion{*major, *minor};
}

} // namespace CoreTolvan
