#include "CoreTolvan/HTTP/HttpHeaderCollection.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "CoreTolvan/HTTP/HttpWireFormat.h"

namespace CoreTolvan {

namespace {

constexpr std::array<std::string_view, 18> headerFieldNames{
    "Transfer-Encoding", "Content-Encoding", "Content-Length", "Content-Type", "Connection",
    "Proxy-Connection", "Host", "Cookie", "Set-Cookie", "Expect",
    "Location", "If-Modified-Since", "If-None-Match", "Pragma", "Cache-Control",
    "Expires", "Last-Modified", "ETag",
};

constexpr unsigned char asciiLower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Full Unicode case folding, for names that are not ASCII.
bool unicodeCaseInsensitiveEqual(std::string_view a, std::string_view b)
{
    // ICU counts a text in 32 bits, and reads one whose count went negative up to a NUL.
    if (std::max(a.size(), b.size()) > static_cast<std::size_t>(INT32_MAX)) return a == b;
    const auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
    const auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
    return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

// Copies as bytes: inserting a range of char into a byte vector would convert one at a time.
void appendText(std::vector<std::uint8_t>& out, std::string_view text)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    out.insert(out.end(), bytes, bytes + text.size());
}

} // namespace

std::string HttpHeaderItem::description() const
{
    std::string text;
    text.reserve(field.size() + 2 + value.size());
    text.append(field).append(": ").append(value);
    return text;
}

std::vector<std::uint8_t> HttpHeaderItem::lineData() const
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(field.size() + value.size() + 4);
    appendLineData(bytes);
    return bytes;
}

void HttpHeaderItem::appendLineData(std::vector<std::uint8_t>& out) const
{
    appendText(out, field);
    out.insert(out.end(), headerSeparatorData.begin(), headerSeparatorData.end());
    appendText(out, value);
    out.insert(out.end(), crlfData.begin(), crlfData.end());
}

std::string_view HttpHeaderCollection::rawValue(HeaderField field)
{
    return headerFieldNames[static_cast<std::size_t>(field)];
}

std::optional<HttpHeaderCollection::HeaderField> HttpHeaderCollection::headerFieldWithRawValue(std::string_view text)
{
    for (std::size_t i = 0; i < headerFieldNames.size(); ++i) {
        if (headerFieldNames[i] == text)
            return static_cast<HeaderField>(i);
    }
    return std::nullopt;
}

bool HttpHeaderCollection::fieldNamesMatch(std::string_view a, std::string_view b)
{
    // ASCII letters fold only to ASCII letters, so a difference between two ASCII bytes before
    // any other byte settles it; so does an ASCII name that is a proper prefix of the other.
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if ((ca | cb) & 0x80)
            return unicodeCaseInsensitiveEqual(a, b);
        if (ca != cb && asciiLower(ca) != asciiLower(cb))
            return false;
    }
    return a.size() == b.size();
}

HttpHeaderCollection HttpHeaderCollection::initWithDictionary(const std::map<std::string, std::string>& dictionary)
{
    HttpHeaderCollection collection;
    collection.items.reserve(dictionary.size());
    for (const auto& [field, value] : dictionary)
        collection.items.push_back({field, value});
    return collection;
}

std::optional<HttpHeaderCollection> HttpHeaderCollection::initWithFlatList(std::vector<std::string> texts)
{
    if (texts.size() % 2 != 0)
        return std::nullopt;
    HttpHeaderCollection collection;
    collection.items.reserve(texts.size() / 2);
    for (std::size_t i = 0; i < texts.size(); i += 2)
        collection.items.push_back({std::move(texts[i]), std::move(texts[i + 1])});
    return collection;
}

void HttpHeaderCollection::setValue(std::optional<std::string> value, std::string_view field)
{
    // One pass: non-matching items move forward in order, the matching ones are cut off.
    const auto kept = std::remove_if(items.begin(), items.end(),
                                     [field](const HttpHeaderItem& item) { return fieldNamesMatch(item.field, field); });
    items.erase(kept, items.end());
    if (value)
        items.push_back({std::string(field), std::move(*value)});
}

std::optional<std::string> HttpHeaderCollection::firstValue(std::string_view field) const
{
    for (const auto& item : items) {
        if (fieldNamesMatch(item.field, field))
            return item.value;
    }
    return std::nullopt;
}

std::map<std::string, std::string> HttpHeaderCollection::dictionaryValue() const
{
    std::map<std::string, std::string> dictionary;
    for (const auto& item : items) {
        auto [slot, inserted] = dictionary.try_emplace(item.field, item.value);
        if (!inserted)
            slot->second.append(", ").append(item.value);
    }
    return dictionary;
}

std::string HttpHeaderCollection::description() const
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            text.push_back('\n');
        text.append(items[i].field).append(": ").append(items[i].value);
    }
    return text;
}

} // namespace CoreTolvan
