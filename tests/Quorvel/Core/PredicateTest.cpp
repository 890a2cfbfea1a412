/*
 * Evaluates predicates against a fake flow with fixed values and checks the outcome, the key paths
 * they report and the text they format to. Most tests are tables: cmp() builds a comparison, the
 * compound factories nest it, and expectCases() evaluates each row through FakeFlow's
 * valueForKeyPath(). The expected results lean on those fixed values, so changing one in FakeFlow
 * can change rows in several tests. A key path with an empty value and a key path the flow does
 * not have are different cases, and tests cover both. The last test evaluates copies of one
 * predicate from several threads.
 */
#include "Quorvel/Core/Predicate.h"
#include "Quorvel/Core/PredicateKeyPathResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace Quorvel {
namespace {

using Op = Predicate::OperatorType;
using Modifier = Predicate::Modifier;
using Options = Predicate::Options;
using Expression = Predicate::Expression;

// Options is filled by position: the first flag ignores case, [c] in formatted text, and the
// second ignores diacritics, [d]. Swapping the two fields would still compile and would exchange
// the meaning of c and d.
constexpr Options exact{};
constexpr Options c{true, false};
constexpr Options d{false, true};
constexpr Options cd{true, true};

PredicateValue text(const char* value) { return PredicateValue::text(value); }
PredicateValue integer(std::int64_t value) { return PredicateValue::integer(value); }

// The key path is on the left and the constant on the right. Tests that need a constant on the
// left or a key path on the right call Predicate::comparison themselves.
Predicate cmp(const char* keyPath, Op op, PredicateValue value, Options options = exact, Modifier modifier = Modifier::direct) {
    return Predicate::comparison(Expression::keyPath(keyPath), op, Expression::constant(std::move(value)), modifier, options);
}

// A flow as predicates see it: values by key path, and no answer for key paths it lacks.
class FakeFlow : public PredicateKeyPathResolver {
public:
    // The host has a capital E so that case matters, while the URL is all lower case. An empty
    // PredicateValue() stands for a key path that is known but has no value yet, such as a body
    // not received. The borrowed text points at a string literal, which lives as long as the
    // program. std::less<> lets find() take a string_view without building a std::string.
    std::map<std::string, PredicateValue, std::less<>> values{
        {"request.url.host", text("api.Example.com")},
        {"request.urlString", text("https://api.example.com/v1/users?id=1")},
        {"request.url.path", text("/v1/users")},
        {"request.method", text("GET")},
        {"isImportedBoolString", text("false")},
        {"request.body.size", PredicateValue()},
        {"request.body.string", PredicateValue()},
        {"response.statusCode", integer(404)},
        {"response.body.string", PredicateValue::borrowedText("Caf\u00e9 cr\u00e8me \u00fcber")},
        {"request.headerLines", PredicateValue::list({text("Host: api.example.com"), text("Accept-Encoding: gzip"), text("X-Debug: 1")})},
        {"response.headerLines", PredicateValue()},
        {"flag", PredicateValue::boolean(true)},
        {"startDate", PredicateValue::date({700000000})},
    };

    // Two kinds of nothing come out of here. nullopt says the key path does not exist, which makes
    // a whole predicate false; an optional holding an empty value says there is nothing there at
    // present, which affects only the comparison that reads it.
    std::optional<PredicateValue> valueForKeyPath(std::string_view keyPath) const override {
        auto found = values.find(keyPath);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
};

struct EvaluationCase {
    const char* what;
    Predicate predicate;
    bool expected;
};

// All rows share one const flow, so no row can change what the next one sees. EXPECT_EQ lets the
// remaining rows run after a failure, and the message shows the predicate as text beside the row's
// name.
void expectCases(const std::vector<EvaluationCase>& cases) {
    const FakeFlow flow;
    for (const auto& row : cases) EXPECT_EQ(row.predicate.evaluate(flow), row.expected) << row.what << ": " << row.predicate.format();
}

TEST(PredicateTest, TextOperatorsWithOptions) {
    expectCases({
        {"contains is case-sensitive without [c]", cmp("request.url.host", Op::contains, text("example")), false},
        {"contains[c]", cmp("request.url.host", Op::contains, text("EXAMPLE"), c), true},
        {"equal[c]", cmp("request.url.host", Op::equalTo, text("API.EXAMPLE.COM"), c), true},
        {"equal exact differs in case", cmp("request.url.host", Op::equalTo, text("api.example.com")), false},
        {"not equal", cmp("request.method", Op::notEqualTo, text("POST")), true},
        {"begins with", cmp("request.url.host", Op::beginsWith, text("api.")), true},
        {"ends with", cmp("request.urlString", Op::endsWith, text("id=1")), true},
        {"empty needle is found nowhere", cmp("request.url.host", Op::endsWith, text("")), false},
        {"diacritics kept without [d]", cmp("response.body.string", Op::contains, text("cafe")), false},
        {"contains[d]", cmp("response.body.string", Op::contains, text("Cafe creme"), d), true},
        {"contains[cd]", cmp("response.body.string", Op::contains, text("CAFE CREME UBER"), cd), true},
        {"equal[cd]", cmp("response.body.string", Op::equalTo, text("cafe creme uber"), cd), true},
        {"[d] alone keeps case", cmp("response.body.string", Op::beginsWith, text("cafe"), d), false},
        {"canonically equivalent text compares equal", cmp("response.body.string", Op::beginsWith, text("Cafe\u0301")), true},
        {"ordering of text", cmp("request.method", Op::lessThan, text("POST")), true},
        {"imported flag as text", cmp("isImportedBoolString", Op::equalTo, text("false")), true},
    });
}

TEST(PredicateTest, LikeAndMatches) {
    expectCases({
        {"like: ? is one character, * any run", cmp("request.url.path", Op::like, text("/v?/*")), true},
        {"like must cover the whole text", cmp("request.url.path", Op::like, text("/v?")), false},
        {"like[c]", cmp("request.url.path", Op::like, text("/V1/USERS"), c), true},
        {"like: other characters are literal", cmp("request.urlString", Op::like, text("*.com/v1/users[?]id=1")), false},
        {"like: star matches nothing too", cmp("request.url.path", Op::like, text("*/v1/users*")), true},
        {"like over non-ASCII text", cmp("response.body.string", Op::like, text("Caf? cr?me *")), true},
        {"matches the whole text", cmp("request.url.path", Op::matches, text("/v[0-9]+/users")), true},
        {"matches does not search inside", cmp("request.url.path", Op::matches, text("v[0-9]+")), false},
        {"matches[c]", cmp("request.url.path", Op::matches, text("/V1/USERS"), c), true},
        {"matches[d] folds the text", cmp("response.body.string", Op::matches, text("Cafe creme .*"), d), true},
        {"matches on a number is false", cmp("response.statusCode", Op::matches, text("404")), false},
    });
}

// Integers and reals compare by value, so 404 is above 403.5 and at most 404.0, and true equals 1.
// Values of kinds that do not compare are unequal and have no order: 404 against text "404" fails
// ==, passes != and fails every ordering. An absent value behaves the same way against a number,
// so a missing size is neither below 100 nor equal to 0; it equals only nil.
TEST(PredicateTest, NumbersDatesAndAbsentValues) {
    expectCases({
        {">= 400", cmp("response.statusCode", Op::greaterThanOrEqualTo, integer(400)), true},
        {"< 400", cmp("response.statusCode", Op::lessThan, integer(400)), false},
        {"== 404", cmp("response.statusCode", Op::equalTo, integer(404)), true},
        {"integer against real", cmp("response.statusCode", Op::greaterThan, PredicateValue::real(403.5)), true},
        {"integer against equal real", cmp("response.statusCode", Op::lessThanOrEqualTo, PredicateValue::real(404.0)), true},
        {"number is never equal to text", cmp("response.statusCode", Op::equalTo, text("404")), false},
        {"so it is not-equal to it", cmp("response.statusCode", Op::notEqualTo, text("404")), true},
        {"number has no order against text", cmp("response.statusCode", Op::greaterThan, text("1")), false},
        {"absent value has no order", cmp("request.body.size", Op::lessThan, integer(100)), false},
        {"absent value is not equal to a number", cmp("request.body.size", Op::equalTo, integer(0)), false},
        {"absent value equals nil", cmp("request.body.size", Op::equalTo, PredicateValue()), true},
        {"absent text contains nothing", cmp("request.body.string", Op::contains, text("a")), false},
        {"booleans are numbers", cmp("flag", Op::equalTo, integer(1)), true},
        {"dates compare", cmp("startDate", Op::greaterThan, PredicateValue::date({699999999.5})), true},
        {"dates do not compare with numbers", cmp("startDate", Op::greaterThan, integer(0)), false},
    });
}

// ANY and ALL apply the operator to each line. ALL over an absent list is false, although "all of
// nothing" is often taken as true. ANY with != passes as soon as one line differs, so it is not
// the opposite of ANY with ==: both hold here for "X-Debug: 1". Without a modifier, CONTAINS on a
// list looks for an equal element, so "X-Debug" is not found inside "X-Debug: 1". A single value
// under ANY counts as a list of one.
TEST(PredicateTest, ListsWithModifiers) {
    expectCases({
        {"any line begins with", cmp("request.headerLines", Op::beginsWith, text("accept-encoding:"), c, Modifier::any), true},
        {"any line equals", cmp("request.headerLines", Op::equalTo, text("X-Debug: 1"), exact, Modifier::any), true},
        {"no line equals", cmp("request.headerLines", Op::equalTo, text("X-Debug"), exact, Modifier::any), false},
        {"all lines contain", cmp("request.headerLines", Op::contains, text(": "), exact, Modifier::all), true},
        {"not all lines contain", cmp("request.headerLines", Op::contains, text("gzip"), exact, Modifier::all), false},
        {"any over an absent list", cmp("response.headerLines", Op::contains, text("a"), exact, Modifier::any), false},
        {"all over an absent list", cmp("response.headerLines", Op::contains, text("a"), exact, Modifier::all), false},
        {"any not-equal", cmp("request.headerLines", Op::notEqualTo, text("X-Debug: 1"), exact, Modifier::any), true},
        {"a list contains an element", cmp("request.headerLines", Op::contains, text("X-Debug: 1")), true},
        {"a list does not search inside elements", cmp("request.headerLines", Op::contains, text("X-Debug")), false},
        {"a single value under any", cmp("request.method", Op::equalTo, text("GET"), exact, Modifier::any), true},
    });
}

// NOT takes a list and means "none of them", so with no children it is true, and with {no, yes} it
// is false because one child holds. Empty AND is true and empty OR is false. In the nested row,
// NOT of a false child is true, which makes the OR true and then the AND.
TEST(PredicateTest, CompoundPredicates) {
    const Predicate yes = cmp("request.method", Op::equalTo, text("GET"));
    const Predicate no = cmp("request.method", Op::equalTo, text("POST"));
    expectCases({
        {"empty and", Predicate::andPredicate({}), true},
        {"empty or", Predicate::orPredicate({}), false},
        {"empty not", Predicate::notPredicate({}), true},
        {"and", Predicate::andPredicate({yes, no}), false},
        {"or", Predicate::orPredicate({no, yes}), true},
        {"not of one", Predicate::notPredicate({no}), true},
        {"not of several is none of them", Predicate::notPredicate({no, yes}), false},
        {"none of several false ones", Predicate::notPredicate({no, no}), true},
        {"nested", Predicate::andPredicate({Predicate::orPredicate({no, Predicate::notPredicate({no})}), yes}), true},
    });
}

// An unknown key path or a pattern that does not compile spoils the whole predicate and is not
// just a false part of it. If it were merely false, NOT would turn it into true and a mistyped
// filter would match every flow. For the same reason the OR fails even though its first branch
// passes.
TEST(PredicateTest, UnknownKeyPathsAndBadPatternsMatchNothing) {
    const Predicate yes = cmp("request.method", Op::equalTo, text("GET"));
    const Predicate unknown = cmp("request.nonsense", Op::equalTo, text("x"));
    // The parenthesis is never closed, so this is not a valid regular expression.
    const Predicate badPattern = cmp("request.url.path", Op::matches, text("(unclosed"));
    expectCases({
        {"unknown key path", unknown, false},
        {"negated unknown key path", Predicate::notPredicate({unknown}), false},
        {"or with a passing branch", Predicate::orPredicate({yes, unknown}), false},
        {"unknown key path on the right", Predicate::comparison(Expression::keyPath("request.method"), Op::equalTo, Expression::keyPath("nope"), Modifier::direct, exact), false},
        {"pattern that does not compile", badPattern, false},
        {"negated pattern that does not compile", Predicate::notPredicate({badPattern}), false},
    });
    // Evaluated again and again, it stays false (and logs once).
    const FakeFlow flow;
    // ASSERT ends the test at the first wrong result, so a failure is not reported a hundred
    // times.
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(Predicate::notPredicate({unknown}).evaluate(flow));
}

// Key paths are collected through every level of nesting, including under NOT. They come back as a
// set, so the host used twice appears once. Only the left side of a comparison counts:
// "right.side" stands on the right and is left out.
TEST(PredicateTest, KeyPathsOfComparisons) {
    const Predicate predicate = Predicate::andPredicate({
        cmp("request.url.host", Op::contains, text("a")),
        Predicate::orPredicate({Predicate::notPredicate({cmp("response.body.string", Op::contains, text("b"))}),
                                cmp("request.url.host", Op::beginsWith, text("c"))}),
        Predicate::comparison(Expression::constant(text("x")), Op::equalTo, Expression::keyPath("right.side"), Modifier::direct, exact),
    });
    EXPECT_EQ(predicate.comparisonKeyPaths(), (std::set<std::string>{"request.url.host", "response.body.string"}));
    EXPECT_TRUE(Predicate::orPredicate({}).comparisonKeyPaths().empty());
}

// Parentheses appear only where a compound with several children sits inside another one. Groups
// with a single child vanish, so AND of AND of one comparison prints just that comparison. NOT of
// several joins them with OR, which says the same as "none of them". The size key path gets a #
// because SIZE is a reserved word in the NSPredicate format. Quotes, backslashes and line breaks
// in text are escaped.
TEST(PredicateTest, FormatText) {
    const Predicate host = cmp("request.url.host", Op::contains, text("example"), cd);
    const Predicate status = cmp("response.statusCode", Op::greaterThanOrEqualTo, integer(400));
    const Predicate method = cmp("request.method", Op::equalTo, text("GET"));
    const struct {
        Predicate predicate;
        const char* expected;
    } cases[] = {
        {Predicate::andPredicate({host, status}), R"(request.url.host CONTAINS[cd] "example" AND response.statusCode >= 400)"},
        {Predicate::orPredicate({Predicate::andPredicate({host, status}), method}),
         R"((request.url.host CONTAINS[cd] "example" AND response.statusCode >= 400) OR request.method == "GET")"},
        {Predicate::andPredicate({Predicate::andPredicate({method})}), R"(request.method == "GET")"},
        {Predicate::notPredicate({method}), R"(NOT request.method == "GET")"},
        {Predicate::notPredicate({method, status}), R"(NOT (request.method == "GET" OR response.statusCode >= 400))"},
        {Predicate::andPredicate({Predicate::notPredicate({method}), status}), R"(NOT request.method == "GET" AND response.statusCode >= 400)"},
        {Predicate::andPredicate({}), "TRUEPREDICATE"},
        {Predicate::orPredicate({}), "FALSEPREDICATE"},
        {cmp("request.headerLines", Op::beginsWith, text("X-"), c, Modifier::any), R"(ANY request.headerLines BEGINSWITH[c] "X-")"},
        {cmp("request.headerLines", Op::like, text("*:*"), d, Modifier::all), R"(ALL request.headerLines LIKE[d] "*:*")"},
        {cmp("request.body.size", Op::lessThan, integer(-10)), "request.body.#size < -10"},
        {cmp("request.url.path", Op::matches, text("say \"hi\"\\n\n")), R"(request.url.path MATCHES "say \"hi\"\\n\n")"},
        {cmp("a", Op::notEqualTo, PredicateValue()), "a != nil"},
        {cmp("a", Op::lessThanOrEqualTo, PredicateValue::real(2.5)), "a <= 2.5"},
        {cmp("a", Op::greaterThan, PredicateValue::date({1.5})), R"(a > CAST(1.5, "NSDate"))"},
        {cmp("a", Op::endsWith, PredicateValue::boolean(true)), "a ENDSWITH YES"},
        {cmp("a", Op::equalTo, PredicateValue::list({integer(1), text("b")})), R"(a == {1, "b"})"},
    };
    // The rows have no label, since the expected text already tells them apart.
    for (const auto& row : cases) EXPECT_EQ(row.predicate.format(), row.expected);
}

TEST(PredicateTest, CopiesEvaluateAcrossThreads) {
    // Copies share their compiled parts; evaluating them at once must not race.
    const Predicate predicate = Predicate::andPredicate({
        cmp("request.url.path", Op::matches, text("/v[0-9]+/.*"), c),
        cmp("response.body.string", Op::like, text("*CR?ME*"), cd),
        cmp("request.headerLines", Op::contains, text("GZIP"), c, Modifier::any),
    });
    std::vector<std::thread> threads;
    std::atomic<int> passed{0};
    for (int t = 0; t < 4; ++t) {
        // Each thread gets its own copy of the predicate, made in this loop, but all of them share
        // the counter by reference.
        threads.emplace_back([copy = predicate, &passed] {
            // The flow is local to the thread, so whatever the copies share inside the predicate
            // is the only test data in common.
            const FakeFlow flow;
            for (int i = 0; i < 200; ++i) passed += copy.evaluate(flow) ? 1 : 0;
        });
    }
    // The threads must finish before the count is read and before passed goes out of scope.
    // Destroying a std::thread that was not joined would also end the program.
    for (auto& thread : threads) thread.join();
    // 4 threads times 200 evaluations, each of which must be true: the path fits the pattern,
    // "CR?ME" is found in the body once case and accents are ignored, and one header line contains
    // gzip. A single wrong result leaves the sum below 800.
    EXPECT_EQ(passed.load(), 800);
}

} // namespace
} // namespace Quorvel
