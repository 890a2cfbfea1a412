/*
 * Checks that compiled expressions match, replace and survive archiving. The helper compile turns
 * a failed make into an exception, so the tests work on a plain value. Archives are checked in
 * three ways: by a round trip, by reading the raw fields, and by decoding a stored fixture. The
 * last test damages one field or object at a time in a good archive and expects a particular kind
 * of decoding error.
 */
#include "Quorvel/Core/RegularExpression.h"

#include "Quorvel/Core/PredicateArchive.h"

#include "KeyedArchiveFixtures.h"

#include <gtest/gtest.h>

namespace Quorvel {
namespace {

using namespace TestFixtures;
using Error = KeyedArchive::DecodingError;

RegularExpression compile(const char* pattern, RegularExpression::Options options = 0) {
    auto expression = RegularExpression::make(pattern, options);
    if (!expression) throw std::runtime_error(std::string("does not compile: ") + pattern);
    return *expression;
}

TEST(RegularExpressionTest, CompilesAndMatches) {
    std::string reason;
    // A pattern that does not compile gives an empty result, and the reason is written through the
    // optional third argument.
    EXPECT_FALSE(RegularExpression::make("(unclosed", 0, &reason));
    EXPECT_FALSE(reason.empty());

    const RegularExpression path = compile("/v[0-9]+/.*");
    EXPECT_TRUE(path.matchesWholeText("/v1/users"));
    // The expression occurs inside this text from its second character on, but the leading x is
    // left over, so the whole text does not match.
    EXPECT_FALSE(path.matchesWholeText("x/v1/users"));
    EXPECT_FALSE(compile("V1").matchesWholeText("v1"));
    EXPECT_TRUE(compile("V1", RegularExpression::caseInsensitive).matchesWholeText("v1"));
    // The last letter takes two bytes in UTF-8, yet one dot covers it: matching goes by
    // characters, not bytes.
    EXPECT_TRUE(compile("caf.").matchesWholeText("caf\u00e9"));
    EXPECT_FALSE(compile("a.b").matchesWholeText("a\nb"));
    EXPECT_TRUE(compile("a.b", RegularExpression::dotMatchesLineSeparators).matchesWholeText("a\nb"));
    EXPECT_TRUE(compile("a+b", RegularExpression::ignoreMetacharacters).matchesWholeText("a+b"));
}

TEST(RegularExpressionTest, ReplacesEveryMatchThroughTheTemplate) {
    const struct {
        const char* pattern;
        RegularExpression::Options options;
        const char* text;
        const char* replacement;
        std::optional<std::string> expected;
    } cases[] = {
        {"/v([0-9]+)/", 0, "/v1/a/v22/b", "/version-$1/", "/version-1/a/version-22/b"},
        {"b", 0, "abcb", "[$0]", "a[b]c[b]"},
        {"B", RegularExpression::caseInsensitive, "abcb", "x", "axcx"},
        {"B", 0, "abcb", "x", std::nullopt},
        {"b", 0, "abc", "\\$1", "a$1c"},
        {"(b)", 0, "abc", "$2", std::nullopt},  // a group the expression lacks
        {"\u00e9", 0, "caf\u00e9 \u00e9t\u00e9", "e", "cafe ete"},
        {"x*", 0, "ab", "-", "-a-b-"},
    };
    for (const auto& row : cases) {
        // An empty optional stands both for a text without a match and for a template naming a
        // missing group, so neither is confused with an unchanged string. Empty matches count too:
        // x* matches before a, before b and at the end of ab, which gives -a-b-.
        EXPECT_EQ(compile(row.pattern, row.options).replacingMatches(row.text, row.replacement), row.expected) << row.pattern << " on " << row.text;
    }
}

TEST(RegularExpressionTest, ArchivesKeepPatternAndOptions) {
    for (RegularExpression::Options options : {0u, 1u, 1u | 8u | 16u, 127u}) {
        const RegularExpression expression = compile("^/api/(v[0-9]+)/\u00e9", options);
        const RegularExpression decoded = RegularExpression::unarchive(expression.archivedData());
        EXPECT_EQ(decoded, expression);
        EXPECT_EQ(decoded.options(), options);
    }

    // A round trip would also pass if writer and reader shared a wrong key, so the class chain and
    // field names are read directly from the archive.
    const ArchiveView archive(compile("a+", RegularExpression::caseInsensitive).archivedData());
    plist_t root = archive.root();
    EXPECT_EQ(archive.classChain(root), (std::vector<std::string>{"NSRegularExpression", "NSObject"}));
    EXPECT_EQ(ArchiveView::string(archive.follow(root, "NSPattern")), "a+");
    EXPECT_EQ(ArchiveView::integer(archive.field(root, "NSOptions")), 1);

    const RegularExpression fixture = RegularExpression::unarchive(fixtureArchive("regular-expression.xml"));
    EXPECT_EQ(fixture.pattern(), "^/api/(v[0-9]+)/");
    EXPECT_EQ(fixture.options(), RegularExpression::caseInsensitive);
    // The match takes in /API/V2/ with its closing slash, and the template puts back only the
    // group V2 between slashes, leaving /V2/users.
    EXPECT_EQ(fixture.replacingMatches("/API/V2/users", "/$1/"), "/V2/users");
}

TEST(RegularExpressionTest, OtherArchivesAreErrors) {
    auto kindOf = [](const std::vector<std::uint8_t>& bytes) {
        try {
            RegularExpression::unarchive(bytes);
        } catch (const Error& error) {
            return error.kind();
        }
        // The failure is recorded before the return, so the value returned here cannot make a
        // successful decode pass for a damaged archive.
        ADD_FAILURE() << "decoded";
        return Error::Kind::damaged;
    };
    EXPECT_EQ(kindOf(PredicateArchive::archive(Predicate::andPredicate({}))), Error::Kind::unsupportedClass);
    EXPECT_EQ(kindOf({1, 2, 3}), Error::Kind::notAnArchive);

    auto withField = [](const char* key, plist_t value) {
        auto top = parseBinary(compile("a").archivedData());
        // The value replaces the field in the object at index 1 of the object table. The
        // dictionary takes ownership of it, so callers do not free it.
        plist_dict_set_item(plist_array_get_item(plist_dict_get_item(top.get(), "$objects"), 1), key, value);
        return toBinary(top.get());
    };
    EXPECT_EQ(kindOf(withField("NSOptions", plist_new_uint(static_cast<std::uint64_t>(-1)))), Error::Kind::damaged);
    EXPECT_EQ(kindOf(withField("NSOptions", plist_new_string("1"))), Error::Kind::damaged);
    EXPECT_EQ(kindOf(withField("NSPattern", plist_new_uint(3))), Error::Kind::damaged);

    auto top = parseBinary(compile("a").archivedData());
    plist_t objects = plist_dict_get_item(top.get(), "$objects");
    // The pattern is found by its content, not by a fixed index. The archive's structure stays
    // intact, so what fails is compiling the text it carries.
    for (std::uint32_t i = 0; i < plist_array_get_size(objects); ++i) {
        if (plist_get_node_type(plist_array_get_item(objects, i)) == PLIST_STRING && ArchiveView::string(plist_array_get_item(objects, i)) == "a")
            plist_array_set_item(objects, plist_new_string("(unclosed"), i);
    }
    EXPECT_EQ(kindOf(toBinary(top.get())), Error::Kind::damaged);
}

} // namespace
} // namespace Quorvel
