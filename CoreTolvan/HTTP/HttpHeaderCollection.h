#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CoreTolvan {

// One header line. The name keeps the spelling of whoever produced it. A value read off the
// wire keeps its bytes, which need not be UTF-8 (HTTP allows other bytes there, as in a Latin-1
// file name), so that they go on as they came; text for display replaces what is not UTF-8.
struct HttpHeaderItem {
    std::string field;
    std::string value; // without the separator and the line end

    // "name: value".
    std::string description() const;
    // name, ": ", value (the bytes the strings hold), CR LF.
    std::vector<std::uint8_t> lineData() const;
    // The same bytes appended to `out`.
    void appendLineData(std::vector<std::uint8_t>& out) const;
};

// The header lines of one head, in wire or insertion order. Duplicates in any spelling are
// kept; nothing is merged or sorted. Names compare without regard to case wherever a field is
// looked up; a reader that wants one field takes the first matching item.
// A plain value: no equality, no index.
class HttpHeaderCollection {
public:
    // The well-known names the system addresses by constant.
    enum class HeaderField {
        transferEncoding,
        contentEncoding,
        contentLength,
        contentType,
        connection,
        proxyConnection,
        host,
        cookie,
        setCookie,
        expect,
        location,
        ifModifiedSince,
        ifNoneMatch,
        pragma,
        cacheControl,
        expires,
        lastModified,
        eTag,
    };
    // "Transfer-Encoding" ... "ETag".
    static std::string_view rawValue(HeaderField field);
    // Only an exact, case-sensitive match of one of the 18 names gives a field.
    static std::optional<HeaderField> headerFieldWithRawValue(std::string_view text);

    // Whether two names are the same field: ASCII case folding, full Unicode case folding for
    // names that are not ASCII.
    static bool fieldNamesMatch(std::string_view a, std::string_view b);

    HttpHeaderCollection() = default;
    // From a literal list of (name, value) pairs, in order, duplicates kept.
    HttpHeaderCollection(std::initializer_list<HttpHeaderItem> literal) : items(literal) {}
    explicit HttpHeaderCollection(std::vector<HttpHeaderItem> list) : items(std::move(list)) {}
    // One item per entry, in the dictionary's order.
    static HttpHeaderCollection initWithDictionary(const std::map<std::string, std::string>& dictionary);
    // Texts read as name, value, name, value...; nothing when the count is odd.
    static std::optional<HttpHeaderCollection> initWithFlatList(std::vector<std::string> texts);

    // Removes every item whose name matches `field`, keeping the order of the others, then,
    // when a value is given, appends one item spelt as `field` with that value.
    void setValue(std::optional<std::string> value, std::string_view field);
    void setValue(std::optional<std::string> value, HeaderField field) { setValue(std::move(value), rawValue(field)); }

    // The value of the first item whose name matches, or nothing.
    std::optional<std::string> firstValue(std::string_view field) const;
    std::optional<std::string> firstValue(HeaderField field) const { return firstValue(rawValue(field)); }

    // Names compared exactly; values of a repeated name joined in order with ", ".
    std::map<std::string, std::string> dictionaryValue() const;
    // The items' text forms joined by "\n", no trailing line end.
    std::string description() const;

    std::vector<HttpHeaderItem> items;
};

} // namespace CoreTolvan
