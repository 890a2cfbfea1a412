// Host remapping: the text form of hosts, which item matches a URL, and the rule through the real
// proxy, where only the connection goes elsewhere.

#include "CoreTolvan/HTTP/FlowURL.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HostRemapping/HostRemappingRule.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"

using namespace FlowStoreTesting;
using namespace RuleTesting;
using Content = HostRemappingRule::Content;
using Host = Content::Host;

TEST(HostRemappingRuleHost, ParsesAndDescribes) {
    struct Case {
        std::string text;
        Host expected;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"h:8080", {"h", 8080}, "h:8080"},
        {":8080", {"", 8080}, ":8080"},
        {"h", {"h", std::nullopt}, "h"},
        {"h:", {"h:", std::nullopt}, "h:"},
        {"h:99999", {"h:99999", std::nullopt}, "h:99999"},
        {"h:+80", {"h", 80}, "h:80"},
        {"h:-0", {"h", 0}, "h:0"},
        {"h:-1", {"h:-1", std::nullopt}, "h:-1"},
        {"h:8o", {"h:8o", std::nullopt}, "h:8o"},
        {"::1", {"::1", std::nullopt}, "::1"},
    };
    for (const auto& c : cases) {
        const Host host = Host::parse(c.text);
        EXPECT_EQ(host, c.expected) << c.text;
        EXPECT_EQ(host.description(), c.description) << c.text;
    }
}

TEST(HostRemappingRule, MatchesPatternsAndPorts) {
    const Content content({
        {{"*.d.test", std::nullopt}, {"first", std::nullopt}},
        {{"d.test", 8080}, {"second", std::nullopt}},
        {{"secure.test", 443}, {"third", std::nullopt}},
        {{"odd.test", 0}, {"fourth", std::nullopt}},
        {{"?b.test", std::nullopt}, {"fifth", std::nullopt}},
        {{"fqdn.test.", std::nullopt}, {"sixth", std::nullopt}},
        {{"api.*", std::nullopt}, {"never: an earlier item matches", std::nullopt}},
    });
    const HostRemappingRule rule({}, content);
    struct Case {
        std::string url;
        std::optional<std::string> target;
    };
    const std::vector<Case> cases = {
        {"http://api.d.test/", "first"},
        {"https://API.D.TEST:8443/x", "first"},
        {"http://d.test/", std::nullopt},
        {"http://d.test:8080/", "second"},
        {"https://secure.test/", "third"},
        {"http://secure.test/", std::nullopt},
        {"gopher://odd.test/", "fourth"},
        {"http://odd.test/", std::nullopt},
        {"http://ab.test/", "fifth"},
        {"http://abb.test/", std::nullopt},
        // The final dot of a fully qualified name names the same host, in the URL or the pattern.
        {"http://api.d.test./", "first"},
        {"http://d.test.:8080/", "second"},
        {"http://fqdn.test/", "sixth"},
        {"http://fqdn.test./", "sixth"},
    };
    for (const auto& c : cases) {
        const auto* item = rule.matchingItem(*CoreTolvan::FlowURL::parse(c.url, false));
        EXPECT_EQ(item ? std::optional<std::string>(item->target.name) : std::nullopt, c.target) << c.url;
    }
}

class HostRemappingRuleThroughProxy : public RulesThroughProxy {};

TEST_F(HostRemappingRuleThroughProxy, ConnectsElsewhereAndKeepsTheRequest) {
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, request.header("Host").value_or("") + " " + request.target);
    });
    const std::string port = std::to_string(origin.port());
    struct Case {
        Host target;
        std::string url;
        std::string log;
    };
    const std::vector<Case> cases = {
        {{"127.0.0.1", origin.port()}, "http://remapped.test:81/a", "[Host remapped] 127.0.0.1:" + port},
        {{"", origin.port()}, "http://127.0.0.1:1/b", "[Host remapped] :" + port},
        {{"127.0.0.1", std::nullopt}, "http://elsewhere.test:" + port + "/c", "[Host remapped] 127.0.0.1"},
        // A loopback name with the final dot of a fully qualified name, which libcurl did not resolve.
        {{"localhost.", origin.port()}, "http://remapped.test:81/d", "[Host remapped] localhost.:" + port},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        auto matches = std::make_shared<MatchRecorder>();
        store->setRules({ruleFrom(Content({{Host::parse("*"), c.target}}), UserFlowRuleFilter::all(), matches)});
        auto result = curl(c.url);
        ++id;
        const auto url = CoreTolvan::FlowURL::parse(c.url, false);
        EXPECT_EQ(result.body, url->host() + " " + url->path()) << c.url << ": " << result.error;
        ASSERT_TRUE(waitForFlow(id, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; })) << c.url;
        EXPECT_EQ(logTexts(*flow(id)), std::vector<std::string>{c.log});
        EXPECT_EQ(flow(id)->request()->urlString(), c.url) << "the request keeps its URL";
        EXPECT_EQ(matches->ids(), std::vector<std::int64_t>{id});
    }

    // A later rule's target replaces an earlier one's whole, even with an empty name.
    store->setRules({ruleFrom(Content({{Host::parse("*"), Host::parse("unreachable.test:1")}}), UserFlowRuleFilter::all()),
                     ruleFrom(Content({{Host::parse("*"), Host::parse(":" + port)}}), UserFlowRuleFilter::all())});
    auto result = curl(origin.url("/d"));
    EXPECT_EQ(result.status, 200) << result.error;
    EXPECT_EQ(result.body, "127.0.0.1:" + port + " /d");
}

TEST(HostRemappingRuleContent, Json) {
    const Content content(std::vector<Content::Item>{{{"*.d", std::nullopt}, {"h", 8080}}});
    const auto json = content.encode();
    EXPECT_EQ(json, nlohmann::json::parse(R"({"items":[{"matching":{"name":"*.d"},"target":{"name":"h","port":8080}}]})"));
    EXPECT_EQ(Content::decode(JSONValueReader(json)), content);
    EXPECT_EQ(decodingError<Content>(R"({"items":[{"matching":{"name":"a","port":70000},"target":{"name":"h"}}]})").kind(),
              DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(decodingError<Content>(R"({"items":[{"matching":{"name":"a"}}]})").kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(decodingError<Content>(R"({"items":[{"matching":{"port":1},"target":{"name":"h"}}]})").kind(),
              DecodingError::Kind::keyNotFound);
}
