// Applying, describing and coding string modifications; the keyword search's Unicode behaviour.

#include "RuleTestSupport.h"

#include "CoreTolvan/Util/Base64.h"
#include "Quorvel/Controllers/Sidebar/UserRule/StringModification.h"

using namespace RuleTesting;

namespace {

StringModification regex(std::string pattern, std::string replacementTemplate, RegularExpression::Options options = 0) {
    return StringModification::regex(*RegularExpression::make(std::move(pattern), options), std::move(replacementTemplate));
}

} // namespace

TEST(StringModification, AppliesByKind) {
    struct Case {
        const char* what;
        StringModification modification;
        std::string text;
        std::optional<std::string> expected;
    };
    const std::string decomposedE = "e\xCC\x81";  // e + COMBINING ACUTE ACCENT
    const std::string composedE = "\xC3\xA9";     // é
    const std::vector<Case> cases = {
        {"arbitrary on the empty text", StringModification::arbitrary("v"), "", "v"},
        {"arbitrary with the empty value is a result", StringModification::arbitrary(""), "abc", ""},
        {"keyword, case-sensitive", StringModification::keyword("ab", "x", false), "AB-ab-aB", "AB-x-aB"},
        {"keyword, case-insensitive", StringModification::keyword("ab", "x", true), "AB-ab-aB", "x-x-x"},
        {"keyword that does not occur", StringModification::keyword("zz", "x", false), "abc", std::nullopt},
        {"empty keyword never occurs", StringModification::keyword("", "x", false), "abc", std::nullopt},
        {"empty keyword, empty text", StringModification::keyword("", "x", true), "", std::nullopt},
        {"replacement equal to the keyword", StringModification::keyword("a", "a", false), "aa", "aa"},
        {"no overlaps, from the start", StringModification::keyword("aa", "b", false), "aaa", "ba"},
        {"replacement taken literally", StringModification::keyword("a", "$0\\1", false), "xa", "x$0\\1"},
        {"non-ASCII letters fold", StringModification::keyword("\xC3\x89T\xC3\x89", "summer", true),
         "l'\xC3\xA9t\xC3\xA9 !", "l'summer !"},
        {"non-ASCII case kept without the flag", StringModification::keyword("\xC3\x89", "E", false),
         "\xC3\xA9\xC3\x89", "\xC3\xA9" "E"},
        {"composed keyword finds decomposed text", StringModification::keyword(composedE, "E", false),
         "caf" + decomposedE + "!", "cafE!"},
        {"decomposed keyword finds composed text", StringModification::keyword(decomposedE, "E", false),
         "caf" + composedE, "cafE"},
        {"a letter inside a composed character is not found", StringModification::keyword("e", "E", false),
         "caf" + decomposedE, std::nullopt},
        {"untouched text keeps its bytes", StringModification::keyword("x", "y", false),
         decomposedE + "x" + decomposedE, decomposedE + "y" + decomposedE},
        {"ASCII keyword in non-ASCII text", StringModification::keyword("K", "k", false),
         "\xE2\x84\xAA" "K", "kk"}, // KELVIN SIGN is canonically K
        {"folding is all the flag does: widths stay apart", StringModification::keyword("a", "b", true),
         "\xEF\xBD\x81" "A", "\xEF\xBD\x81" "b"},
        {"regex with groups", regex("(\\d+)-(\\d+)", "$2-$1"), "a 1-22 b 3-4", "a 22-1 b 4-3"},
        {"regex without a match", regex("\\d", "x"), "abc", std::nullopt},
        {"regex case-insensitive", regex("ab", "x", RegularExpression::caseInsensitive), "AB-ab", "x-x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.modification.apply(c.text), c.expected) << c.what;
}

// A body of four million combining marks of two classes after one letter, which canonical
// ordering would sort all together: the keyword after them is found, and they stay as they were.
TEST(StringModification, AKeywordIsFoundPastMillionsOfCombiningMarks) {
    std::string marks;
    for (int i = 0; i < 2'000'000; ++i) marks += "\xCC\x81\xCC\x96"; // acute accent above, grave accent below
    const std::string text = "a" + marks + " caf\xC3\xA9";
    EXPECT_EQ(StringModification::keyword("caf\xC3\xA9", "x", false).apply(text), "a" + marks + " x");
}

TEST(StringModification, DescriptionsForLogLines) {
    EXPECT_EQ(StringModification::arbitrary("v").description(), "set to arbitrary value");
    EXPECT_EQ(StringModification::keyword("a", "b", true).description(), "replace \"a\" with \"b\"");
    EXPECT_EQ(regex("a+", "$0!").description(), "replace matches of regex \"a+\" with template \"$0!\"");
}

TEST(StringModification, RoundTripsThroughJson) {
    const std::vector<StringModification> values = {
        StringModification::arbitrary("value"),
        StringModification::keyword("k\xC3\xA9y", "r", true),
        StringModification::keyword("key", "", false),
        regex("a(b)", "$1", RegularExpression::caseInsensitive),
    };
    for (const auto& value : values) {
        const nlohmann::json json = value.encode();
        const auto back = StringModification::decode(JSONValueReader(json));
        EXPECT_EQ(back, value) << json.dump();
        EXPECT_EQ(back.apply("xk\xC3\xA9YaB"), value.apply("xk\xC3\xA9YaB")) << json.dump();
    }
    EXPECT_EQ(StringModification::arbitrary("v").encode(), nlohmann::json::parse(R"({"type":"arbitrary","replacement":"v"})"));
    EXPECT_EQ(StringModification::keyword("a", "b", false).encode(),
              nlohmann::json::parse(R"({"type":"keyword","pattern":"a","replacement":"b","isCaseInsensitive":false})"));
    const auto regexJson = regex("a", "b").encode();
    EXPECT_EQ(regexJson.size(), 3u);
    EXPECT_TRUE(CoreTolvan::base64DecodeStrict(regexJson.at("pattern").get<std::string>()));
}

TEST(StringModification, DecodingErrors) {
    struct Case {
        const char* json;
        DecodingError::Kind kind;
        std::string path;
        std::string description; // checked when not "*"
    };
    const std::string notAnArchive = CoreTolvan::base64Encode(std::string_view("not an archive"));
    const std::vector<Case> cases = {
        {R"({"type":"replace","replacement":"x"})", DecodingError::Kind::dataCorrupted, "type",
         "Cannot initialize Case from invalid String value replace"},
        {R"({"type":"keyword","pattern":"a","replacement":"b"})", DecodingError::Kind::keyNotFound, "*", "*"},
        {R"({"type":"keyword","pattern":"a","replacement":"b","isCaseInsensitive":1})", DecodingError::Kind::typeMismatch,
         "isCaseInsensitive", "*"},
        {R"({"type":"arbitrary"})", DecodingError::Kind::keyNotFound, "*", "*"},
        {R"({"type":"regex","pattern":"not base64!","replacement":"x"})", DecodingError::Kind::dataCorrupted, "pattern", "*"},
    };
    for (const auto& c : cases) {
        const auto error = decodingError<StringModification>(c.json);
        EXPECT_EQ(error.kind(), c.kind) << c.json;
        if (c.path != "*") {
            EXPECT_EQ(error.codingPathString(), c.path) << c.json;
        }
        if (c.description != "*") {
            EXPECT_EQ(error.description(), c.description) << c.json;
        }
    }
    const auto archiveError = decodingError<StringModification>(
        R"({"type":"regex","replacement":"x","pattern":")" + notAnArchive + "\"}");
    EXPECT_EQ(archiveError.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(archiveError.codingPathString(), "pattern");
    EXPECT_EQ(archiveError.description(), "");

    // Keys of other kinds are ignored.
    EXPECT_EQ(decoded<StringModification>(R"({"type":"arbitrary","replacement":"v","pattern":7})"),
              StringModification::arbitrary("v"));
}
