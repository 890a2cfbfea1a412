#include "CoreTolvan/HTTP/HttpHeaderCollection.h"

#include <gtest/gtest.h>

namespace CoreTolvan {
namespace {

using Field = HttpHeaderCollection::HeaderField;

std::vector<std::string> names(const HttpHeaderCollection& headers)
{
    std::vector<std::string> result;
    for (const auto& item : headers.items)
        result.push_back(item.field);
    return result;
}

TEST(HttpHeaderCollectionTest, SetValueRemovesEverySpellingAndAppendsCallersSpelling)
{
    HttpHeaderCollection headers{
        {"connection", "a"}, {"Host", "h"}, {"Connection", "b"}, {"Accept", "*/*"}, {"CONNECTION", "c"}, {"Via", "v"},
    };
    headers.setValue("close", "CoNNection");
    EXPECT_EQ(names(headers), (std::vector<std::string>{"Host", "Accept", "Via", "CoNNection"}));
    EXPECT_EQ(headers.items.back().value, "close");

    // Setting moves the field to the end even when it was the only one.
    HttpHeaderCollection three{{"Host", "h"}, {"Connection", "keep-alive"}, {"Accept", "a"}};
    three.setValue("close", Field::connection);
    EXPECT_EQ(names(three), (std::vector<std::string>{"Host", "Accept", "Connection"}));
}

TEST(HttpHeaderCollectionTest, SetValueWithoutValueOnlyRemoves)
{
    HttpHeaderCollection headers{{"B", "1"}, {"A", "2"}, {"C", "3"}};
    headers.setValue(std::nullopt, "Content-Length");
    EXPECT_EQ(names(headers), (std::vector<std::string>{"B", "A", "C"}));
    headers.setValue(std::nullopt, "a");
    EXPECT_EQ(names(headers), (std::vector<std::string>{"B", "C"}));
    headers.setValue(std::nullopt, "b");
    headers.setValue(std::nullopt, "C");
    EXPECT_TRUE(headers.items.empty());
}

TEST(HttpHeaderCollectionTest, FirstValueTakesTheFirstMatchInOrder)
{
    const HttpHeaderCollection headers{{"content-type", "text/html"}, {"Content-Type", "image/png"}};
    EXPECT_EQ(headers.firstValue(Field::contentType), "text/html");
    EXPECT_EQ(headers.firstValue("CONTENT-TYPE"), "text/html");
    EXPECT_EQ(headers.firstValue("Content-Length"), std::nullopt);
}

TEST(HttpHeaderCollectionTest, FieldNamesMatchWithoutRegardToCase)
{
    struct Case {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"ETAG", "ETag", true},
        {"Host", "Hosts", false},
        {"Host", "Hos", false},
        {"X-[", "X-{", false},       // '[' and '{' differ by the case bit but are not letters
        {"X-Straße", "X-STRASSE", true}, // full folding for names that are not ASCII
        {"X-É", "x-é", true},
        {"X-É", "x-e", false},
        {"", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpHeaderCollection::fieldNamesMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST(HttpHeaderCollectionTest, DictionaryValueJoinsExactSpellingsOnly)
{
    const HttpHeaderCollection headers{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"set-cookie", "c=3"}};
    const auto dictionary = headers.dictionaryValue();
    ASSERT_EQ(dictionary.size(), 2u);
    EXPECT_EQ(dictionary.at("Set-Cookie"), "a=1, b=2");
    EXPECT_EQ(dictionary.at("set-cookie"), "c=3");
}

TEST(HttpHeaderCollectionTest, Description)
{
    EXPECT_EQ(HttpHeaderCollection().description(), "");
    const HttpHeaderCollection headers{{"Host", "example.com"}, {"X-Empty", ""}, {"Accept", "*/*"}};
    EXPECT_EQ(headers.description(), "Host: example.com\nX-Empty: \nAccept: */*");
    EXPECT_EQ(headers.items[0].description(), "Host: example.com");
}

TEST(HttpHeaderCollectionTest, LineDataIsUtf8WithCrLf)
{
    const HttpHeaderItem item{"X-Name", "café"};
    const std::vector<std::uint8_t> expected{'X', '-', 'N', 'a', 'm', 'e', ':', ' ', 'c', 'a', 'f', 0xC3, 0xA9, '\r', '\n'};
    EXPECT_EQ(item.lineData(), expected);
}

TEST(HttpHeaderCollectionTest, Initialisers)
{
    EXPECT_TRUE(HttpHeaderCollection{}.items.empty());

    const auto flat = HttpHeaderCollection::initWithFlatList({"A", "1", "a", "2"});
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->description(), "A: 1\na: 2");
    EXPECT_FALSE(HttpHeaderCollection::initWithFlatList({"A", "1", "B"}));
    const auto empty = HttpHeaderCollection::initWithFlatList({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());

    const auto fromDictionary = HttpHeaderCollection::initWithDictionary({{"B", "2"}, {"A", "1"}});
    EXPECT_EQ(fromDictionary.items.size(), 2u);
    EXPECT_EQ(fromDictionary.firstValue("a"), "1");
    EXPECT_EQ(fromDictionary.firstValue("b"), "2");
}

TEST(HttpHeaderCollectionTest, HeaderFieldRawValues)
{
    const std::pair<Field, const char*> table[] = {
        {Field::transferEncoding, "Transfer-Encoding"}, {Field::contentEncoding, "Content-Encoding"},
        {Field::contentLength, "Content-Length"},       {Field::contentType, "Content-Type"},
        {Field::connection, "Connection"},              {Field::proxyConnection, "Proxy-Connection"},
        {Field::host, "Host"},                          {Field::cookie, "Cookie"},
        {Field::setCookie, "Set-Cookie"},               {Field::expect, "Expect"},
        {Field::location, "Location"},                  {Field::ifModifiedSince, "If-Modified-Since"},
        {Field::ifNoneMatch, "If-None-Match"},          {Field::pragma, "Pragma"},
        {Field::cacheControl, "Cache-Control"},         {Field::expires, "Expires"},
        {Field::lastModified, "Last-Modified"},         {Field::eTag, "ETag"},
    };
    for (const auto& [field, raw] : table) {
        EXPECT_EQ(HttpHeaderCollection::rawValue(field), raw);
        EXPECT_EQ(HttpHeaderCollection::headerFieldWithRawValue(raw), field);
    }
    // Exact, case-sensitive match only.
    EXPECT_EQ(HttpHeaderCollection::headerFieldWithRawValue("etag"), std::nullopt);
    EXPECT_EQ(HttpHeaderCollection::headerFieldWithRawValue("Content-Type "), std::nullopt);
    EXPECT_EQ(HttpHeaderCollection::headerFieldWithRawValue("Accept"), std::nullopt);
}

} // namespace
} // namespace CoreTolvan
