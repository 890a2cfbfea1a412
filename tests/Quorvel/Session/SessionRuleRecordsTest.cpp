// Rule records in session documents: the condition's and the typed content's codings, and
// what a document read for its flows alone does with its rules.

#include "Quorvel/Core/PredicateArchive.h"
#include "Quorvel/Session/SessionJSONCoding.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"

#include "CoreTolvan/Util/Base64.h"

#include <gtest/gtest.h>

using namespace Quorvel;
using json = nlohmann::json;
using Kind = DecodingError::Kind;

namespace {

// The one rule sits at index 0, which is why the paths expected below begin with rules[0].
// json::array is spelled out for both lists because nlohmann's braces alone could be read as an
// object, and empty braces do not make an array.
json ruleDocument(json filter, json ruleContent) {
    return {{"rules", json::array({{{"name", "R"},
                                    {"isEnabled", true},
                                    {"filter", std::move(filter)},
                                    {"flowIds", json::array()},
                                    {"ruleContent", std::move(ruleContent)}}})}};
}

// Enough for a blocking rule to decode, so a case that pairs it with a bad filter can fail through
// the filter alone.
const json blockingContent = {{"type", "blocking"}, {"content", {{"blockingBehaviour", "status403"}}}};

std::string base64(const std::vector<std::uint8_t>& bytes) {
    return CoreTolvan::base64Encode(bytes);
}

// The parts of a DecodingError the cases compare, copied out so that they outlive the catch block.
struct Failure {
    Kind kind;
    std::string path;
    std::string description;
};

// Gives nullopt when the document reads. The restore purpose makes the decoder build the rules
// instead of dropping them. An exception of another type is not caught here and ends the test that
// called.
std::optional<Failure> failureOf(const json& document) {
    try {
        sessionJSONDecoder().decode(document.dump(), TolvanSession::Purpose::restore);
        return std::nullopt;
    } catch (const DecodingError& error) {
        return Failure{error.kind(), error.codingPathString(), error.description()};
    }
}

// The four rules cover both condition types, four kinds of content, both states of isEnabled, and
// flow ids both present and empty, so one trip exercises the codings together.
TEST(SessionRuleRecords, ConditionsAndContentsGoBothWays) {
    const auto condition = RuleTesting::pathIs("/api");
    const std::vector<TolvanSession::Rule> rules{
        {"all flows", true, UserFlowRuleFilter::all(), {1, 2}, TypedUserFlowRuleContent::blocking(BlockingRule::Content())},
        {"a path", false, condition, {}, TypedUserFlowRuleContent::anticache(AnticacheRule::Content(true, false, true, false))},
        {"pause", true, UserFlowRuleFilter::all(), {}, TypedUserFlowRuleContent::breakpoint(BreakpointRule::Content(true, true))},
        {"script", true, UserFlowRuleFilter::all(), {},
         TypedUserFlowRuleContent::scripting(ScriptingRule::Content::compile("function onRequest(flow) {}"))},
    };
    TolvanSession session;
    session.rules = rules;
    const std::string text = sessionJSONEncoder().encode(session);
    // The text is also looked at as plain JSON: a key or type name changed in the encoder and the
    // decoder alike would still survive the round trip below.
    const json written = json::parse(text);
    EXPECT_EQ(written["rules"][0]["filter"], json({{"type", "all"}})) << "a condition for all flows has one key";
    EXPECT_EQ(written["rules"][1]["filter"]["type"], "predicate");
    EXPECT_EQ(written["rules"][1]["ruleContent"]["type"], "anticache");
    EXPECT_EQ(written["rules"][0]["flowIds"], json::array({1, 2}));

    const auto read = sessionJSONDecoder().decode(text, TolvanSession::Purpose::restore);
    ASSERT_TRUE(read.rules);
    EXPECT_EQ(*read.rules, rules);
}

// A missing key is reported at the object that should hold it, a bad value at the value itself.
// Without predicateData the path is rules[0].filter; with unusable predicateData it is
// rules[0].filter.predicateData.
TEST(SessionRuleRecords, ReadingFailsWithTheKindAndPathOfTheBrokenValue) {
    // A proper archive in proper base64, so the case that uses it gets past both and fails on what
    // the archive's root is.
    const std::string comparisonOnly = base64(PredicateArchive::archive(Predicate::comparison(
        Predicate::Expression::keyPath("request.method"), Predicate::OperatorType::equalTo,
        Predicate::Expression::constant(PredicateValue::text("GET")))));
    // An empty expected means that the document must read without an error.
    struct Case {
        const char* what;
        json document;
        std::optional<Failure> expected;
    } cases[] = {
        {"an all condition whose archive is never looked at",
         ruleDocument({{"type", "all"}, {"predicateData", "not base64!"}}, blockingContent), std::nullopt},
        {"a predicate condition without its archive", ruleDocument({{"type", "predicate"}}, blockingContent),
         Failure{Kind::keyNotFound, "rules[0].filter", "No value associated with key \"predicateData\"."}},
        {"an archive whose root is a comparison, not a compound",
         ruleDocument({{"type", "predicate"}, {"predicateData", comparisonOnly}}, blockingContent),
         Failure{Kind::dataCorrupted, "rules[0].filter.predicateData", ""}},
        {"bytes that are no archive", ruleDocument({{"type", "predicate"}, {"predicateData", "AAECAwQ="}}, blockingContent),
         Failure{Kind::dataCorrupted, "rules[0].filter.predicateData", ""}},
        {"an unknown condition type", ruleDocument({{"type", "some"}}, blockingContent),
         Failure{Kind::dataCorrupted, "rules[0].filter.type", "Cannot initialize RuleFilterType from invalid String value some"}},
        {"a kind code in capitals", ruleDocument({{"type", "all"}}, {{"type", "Blocking"}, {"content", json::object()}}),
         Failure{Kind::dataCorrupted, "rules[0].ruleContent.type", "Cannot initialize TypeCase from invalid String value Blocking"}},
        {"a content without its kind's keys",
         ruleDocument({{"type", "all"}}, {{"type", "blocking"}, {"content", {{"removesRequestHeaders", true}}}}),
         Failure{Kind::keyNotFound, "rules[0].ruleContent.content", "No value associated with key \"blockingBehaviour\"."}},
        {"a rule without content", json{{"rules", json::array({{{"name", "R"}, {"isEnabled", true}, {"filter", {{"type", "all"}}}, {"flowIds", json::array()}}})}},
         Failure{Kind::keyNotFound, "rules[0]", "No value associated with key \"ruleContent\"."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto failure = failureOf(c.document);
        // Past this assertion either both optionals are set or neither is, so the check of failure
        // below also covers the dereferences of c.expected. A mismatch ends the whole test, and
        // the later cases do not run.
        ASSERT_EQ(failure.has_value(), c.expected.has_value()) << (failure ? failure->path + ": " + failure->description : "read");
        if (!failure) continue;
        EXPECT_EQ(failure->kind, c.expected->kind);
        EXPECT_EQ(failure->path, c.expected->path);
        EXPECT_EQ(failure->description, c.expected->description);
    }
}

// The purpose decides what is kept, not what is checked. Decoding with the default purpose still
// walks the rules and throws on a broken one, then returns a session whose rules are unset.
TEST(SessionRuleRecords, AFileReadForItsFlowsChecksItsRulesAndKeepsNone) {
    const json good = ruleDocument({{"type", "all"}}, blockingContent);
    EXPECT_FALSE(sessionJSONDecoder().decode(good.dump()).rules) << "flows only, by default";
    EXPECT_TRUE(sessionJSONDecoder().decode(good.dump(), TolvanSession::Purpose::restore).rules);
    // The kind is known but its content is empty, so blockingBehaviour is missing, and that must
    // throw even where the rules would be dropped.
    const json broken = ruleDocument({{"type", "all"}}, {{"type", "blocking"}, {"content", json::object()}});
    EXPECT_THROW(sessionJSONDecoder().decode(broken.dump()), DecodingError);

    // A script is compiled only for the autosaved session; any file still needs its text.
    const json script = ruleDocument({{"type", "all"}}, {{"type", "scripting"}, {"content", {{"code", "throw new Error('ran');"}}}});
    EXPECT_FALSE(sessionJSONDecoder().decode(script.dump()).rules);
    const auto restored = sessionJSONDecoder().decode(script.dump(), TolvanSession::Purpose::restore);
    // The front rule is the one ruleDocument writes. The pointer is asserted before use because
    // the lines below read the code and the error through it.
    const auto* content = restored.rules->front().ruleContent.contentAs<ScriptingRule::Content>();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->code(), "throw new Error('ran');");
    // The script throws at its top level, so an error that carries its text shows that the code
    // ran. The throw does not make the decoding fail: the rule is restored with its code and keeps
    // the error beside it.
    ASSERT_TRUE(content->jsError()) << "compiled, and so run, when restored";
    EXPECT_NE(content->jsError()->find("ran"), std::string::npos);
    // The text is there but under another key, so what is missing is code, and the path names the
    // content that lacks it.
    const json noCode = ruleDocument({{"type", "all"}}, {{"type", "scripting"}, {"content", {{"source", "1"}}}});
    try {
        sessionJSONDecoder().decode(noCode.dump());
        // Reached only when decode returned without throwing, which would otherwise pass
        // unnoticed.
        ADD_FAILURE() << "a script without its code read";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), Kind::keyNotFound);
        EXPECT_EQ(error.codingPathString(), "rules[0].ruleContent.content");
    }
}

} // namespace
