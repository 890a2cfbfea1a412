// URL patterns compiled, matched and stringified by the bundled url-pattern script, their JSON
// form, the time limit on the shared context, and the string modification made of two of them.

#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "Quorvel/Controllers/Sidebar/UserRule/URLPattern.h"
#include "Quorvel/Controllers/Sidebar/UserRule/URLRewrite/URLRewriteRule.h"
#include "Quorvel/Session/JSONCoding.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"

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

// The URL pattern case of a string modification: from JSON only, through a URL rewrite rule on
// the real proxy.
class URLPatternRewriteThroughProxy : public RuleTesting::RulesThroughProxy {};

TEST_F(URLPatternRewriteThroughProxy, RewritesWhatThePatternMatches) {
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, request.target, {{"Content-Type", "text/plain"}});
    });
    const auto content = RuleTesting::decoded<URLRewriteRule::Content>(
        R"({"target": "urlPath", "modification": {"type": "urlPattern", "pattern": "/items/:page?sort=:order",
            "replacement": "/pages/:page/:order"}})");
    ASSERT_EQ(content.modification.modificationCase(), StringModification::Case::urlPattern);
    EXPECT_EQ(content.modification.description(), "");
    EXPECT_EQ(content.encode().at("modification"),
              nlohmann::json::parse(R"({"type": "urlPattern", "pattern": "/items/:page?sort=:order",
                                        "replacement": "/pages/:page/:order"})"));
    auto matches = std::make_shared<RuleTesting::MatchRecorder>();
    store->setRules({RuleTesting::ruleFrom(content, UserFlowRuleFilter::all(), matches)});

    EXPECT_EQ(curl(origin.url("/items/3?sort=up")).body, "/pages/3/up");
    EXPECT_EQ(curl(origin.url("/other/3")).body, "/other/3") << "no match: the rule does not act";
    ASSERT_TRUE(waitForFlow(2, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
    EXPECT_EQ(RuleTesting::logTexts(*flow(1)), std::vector<std::string>{"[URL Rewrite] Rewrite path: "});
    EXPECT_TRUE(RuleTesting::logTexts(*flow(2)).empty());
    EXPECT_EQ(matches->ids(), std::vector<std::int64_t>{1});
}

TEST(URLPatternModification, RefusedPatternsFailTheWholeContent) {
    const auto error = RuleTesting::decodingError<URLRewriteRule::Content>(
        R"({"target": "url", "modification": {"type": "urlPattern", "pattern": "/ok/:x", "replacement": "/("}})");
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error.codingPathString(), "modification.replacement");
    EXPECT_EQ(error.description(), "");
    EXPECT_EQ(RuleTesting::decodingError<URLRewriteRule::Content>(
                  R"({"target": "url", "modification": {"type": "urlPattern", "pattern": "/ok/:x"}})")
                  .kind(),
              DecodingError::Kind::keyNotFound);

    const auto twice = StringModification::urlPattern(*URLPattern::compile("/a/:x/:x"), *URLPattern::compile("/b/:x"));
    EXPECT_EQ(twice.apply("/a/1/2"), std::nullopt) << "a name bound to a list gives no result";
    const auto missing = StringModification::urlPattern(*URLPattern::compile("/a/:x"), *URLPattern::compile("/b/:y"));
    EXPECT_EQ(missing.apply("/a/1"), std::nullopt) << "a template that cannot be filled gives no result";
}
