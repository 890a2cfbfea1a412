// URL patterns compiled, matched and stringified by the bundled url-pattern script, their JSON
// form, and the time limit on the shared context.

#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/Controllers/Sidebar/UserRule/URLPattern.h"
#include "Quorvel/Session/JSONCoding.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace Quorvel;

namespace {

DecodingError decodingError(const nlohmann::json& document) {
    try {
        URLPattern::decode(JSONValueReader(document).required("pattern"));
    } catch (const DecodingError& error) {
        return error;
    }
    ADD_FAILURE() << "decoded " << document.dump();
    return DecodingError(DecodingError::Kind::valueNotFound, {}, "");
}

} // namespace

TEST(URLPattern, MatchesAndStringifiesNamedParts) {
    struct Case {
        const char* pattern;
        const char* text;
        std::optional<URLPattern::Values> values;
    };
    const Case cases[] = {
        {"/items/:page", "/items/3", URLPattern::Values{{"page", "3"}}},
        {"/items?p=:page", "/items?p=5", URLPattern::Values{{"page", "5"}}},
        {"/items/:page", "/other/3", std::nullopt},
        {"/items/:page", "", std::nullopt},
        // A name bound twice matches as a list: not all values are text.
        {"/a/:a/:a", "/a/x/y", std::nullopt},
        {"/caf\xC3\xA9/:name", "/caf\xC3\xA9/x", URLPattern::Values{{"name", "x"}}},
    };
    for (const auto& c : cases) {
        auto pattern = URLPattern::compile(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->match(c.text), c.values) << c.pattern << " against " << c.text;
    }

    auto pattern = URLPattern::compile("/items/:page");
    EXPECT_EQ(pattern->stringify({{"page", "7"}}), "/items/7");
    EXPECT_EQ(pattern->stringify({{"page", "7"}, {"unused", "x"}}), "/items/7");
    EXPECT_EQ(pattern->stringify({}), std::nullopt) << "the script throws for a missing value";
    EXPECT_EQ(pattern->stringify({{"constructor", "x"}}), std::nullopt)
        << "inherited members are not values";
}

TEST(URLPattern, RefusedTextsCompileToNothing) {
    for (const char* text : {"", ":", "/(", "/a)"}) EXPECT_FALSE(URLPattern::compile(text)) << text;
}

TEST(URLPattern, JSONFormIsThePatternTextAsEntered) {
    const auto document = nlohmann::json::parse(R"({"pattern": "/items/:page?x=:y"})");
    const URLPattern pattern = URLPattern::decode(JSONValueReader(document).required("pattern"));
    EXPECT_EQ(pattern.patternString(), "/items/:page?x=:y");
    EXPECT_EQ(pattern.encode(), nlohmann::json("/items/:page?x=:y"));
    EXPECT_EQ(pattern.match("/items/1?x=2"), (URLPattern::Values{{"page", "1"}, {"y", "2"}}));

    const DecodingError refused = decodingError(nlohmann::json::parse(R"({"pattern": "/("})"));
    EXPECT_EQ(refused.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(refused.codingPathString(), "pattern");
    EXPECT_EQ(refused.description(), "");
    EXPECT_EQ(decodingError(nlohmann::json::parse(R"({"pattern": 3})")).kind(), DecodingError::Kind::typeMismatch);
}

TEST(URLPattern, CopiesShareTheCompiledObjectAndCompilationsDoNot) {
    auto first = URLPattern::compile("/items/:page");
    auto second = URLPattern::compile("/items/:page");
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->sharesCompiledObject(*second));
    EXPECT_EQ(*first, *second);
    const URLPattern copy = *first;
    EXPECT_TRUE(copy.sharesCompiledObject(*first));
    first.reset();
    EXPECT_EQ(copy.match("/items/9"), (URLPattern::Values{{"page", "9"}})) << "the copy keeps the object alive";
}

// A pattern script whose calls never end: each call is cut off at the time limit and answers
// nothing, and the context serves the next call.
TEST(URLPattern, CallsThatRunOutOfTimeGiveNothing) {
    CoreTolvan::ScriptTimeLimit::setSeconds(0.2);
    URLPatternContext context(R"JS(
        function UrlPattern(text) {
            if (text === "spin") for (;;) {}
            this.text = text;
        }
        UrlPattern.prototype.match = function (t) { if (t === "spin") for (;;) {} return { v: t }; };
        UrlPattern.prototype.stringify = function (m) { if (m.v === "spin") for (;;) {} return this.text + m.v; };
    )JS");
    ASSERT_TRUE(context.hasConstructor());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(URLPattern::compile("spin", context));
    auto pattern = URLPattern::compile("p:", context);
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->match("spin"), std::nullopt);
    EXPECT_EQ(pattern->stringify({{"v", "spin"}}), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(pattern->match("x"), (URLPattern::Values{{"v", "x"}}));
    EXPECT_EQ(pattern->stringify({{"v", "y"}}), "p:y");
    pattern.reset();
    CoreTolvan::ScriptTimeLimit::setSeconds(CoreTolvan::ScriptTimeLimit::defaultSeconds);
}
