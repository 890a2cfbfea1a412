#include "CoreTolvan/HTTP/HttpVersion.h"

#include <gtest/gtest.h>

#include "CoreTolvan/HTTP/HttpMessageType.h"

namespace CoreTolvan {
namespace {

TEST(HttpVersionTest, Description)
{
    EXPECT_EQ((HttpVersion{1, 1}).description(), "HTTP/1.1");
    EXPECT_EQ((HttpVersion{0, 9}).description(), "HTTP/0.9");
    EXPECT_EQ((HttpVersion{65535, 10}).description(), "HTTP/65535.10");
}

TEST(HttpVersionTest, InitWithString)
{
    struct Case {
        const char* text;
        std::optional<HttpVersion> expected;
    } cases[] = {
        {"HTTP/1.1", HttpVersion{1, 1}},
        {"http/1.0", HttpVersion{1, 0}},
        {"Http/2.0", HttpVersion{2, 0}},
        {"HTTP/0.9", HttpVersion{0, 9}},
        {"HTTP/65535.65535", HttpVersion{65535, 65535}},
        {"HTTP/1..1", HttpVersion{1, 1}},   // empty pieces are skipped
        {"HTTP/.1.1.", HttpVersion{1, 1}},
        {"HTTP/+1.-0", HttpVersion{1, 0}},  // a sign is allowed; -0 is zero
        {"HTTP/01.001", HttpVersion{1, 1}},
        {"HTTP/65536.0", std::nullopt},
        {"HTTP/1.1 ", std::nullopt},
        {" HTTP/1.1", std::nullopt},
        {"HTTP1.1", std::nullopt},
        {"HTTP/1", std::nullopt},
        {"HTTP/1.1.1", std::nullopt},
        {"HTTP/1.x", std::nullopt},
        {"HTTP/-1.1", std::nullopt},
        {"HTTP/+.1", std::nullopt},
        {"HTTPS/1.1", std::nullopt},
        {"HTTP/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpVersion::initWithString(c.text), c.expected) << c.text;
        EXPECT_EQ(HttpVersion::initWithSubstring(c.text), c.expected) << c.text;
    }
    // A slice of a larger text.
    const std::string_view line = "HTTP/1.0 200 OK";
    EXPECT_EQ(HttpVersion::initWithSubstring(line.substr(0, 8)), (HttpVersion{1, 0}));
}

TEST(HttpVersionTest, EqualityComparesBothNumbers)
{
    EXPECT_TRUE((HttpVersion{1, 1}).equals(HttpVersion{1, 1}));
    EXPECT_FALSE((HttpVersion{1, 1}).equals(HttpVersion{1, 0}));
    EXPECT_FALSE((HttpVersion{0, 1}).equals(HttpVersion{1, 1}));
}

TEST(HttpVersionTest, MessageTypeRawValues)
{
    EXPECT_EQ(httpMessageTypeWithRawValue(1), HttpMessageType::request);
    EXPECT_EQ(httpMessageTypeWithRawValue(2), HttpMessageType::response);
    EXPECT_EQ(httpMessageTypeWithRawValue(0), std::nullopt);
    EXPECT_EQ(httpMessageTypeWithRawValue(3), std::nullopt);
    EXPECT_EQ(rawValue(HttpMessageType::request), 1);
    EXPECT_EQ(rawValue(HttpMessageType::response), 2);
}

} // namespace
} // namespace CoreTolvan
