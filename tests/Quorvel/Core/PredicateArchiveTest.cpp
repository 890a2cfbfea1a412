/*
 * Checks that predicates survive the trip through a keyed archive, that the written form has the
 * classes and keys the platform uses, and that bad input ends in a decoding error of the right
 * kind. Predicates are built with small helpers and compared by value after archive() and
 * unarchive(). The written form is inspected node by node through libplist, while fixtures and a
 * low-level writer supply archives that archive() itself would not produce. The limits on depth
 * and size are tested from both sides: cycles and multiplying references must be refused, plain
 * sharing must decode.
 */
#include "Quorvel/Core/PredicateArchive.h"

#include "KeyedArchiveFixtures.h"

#include <gtest/gtest.h>

#include <functional>

namespace Quorvel {
namespace {

using namespace TestFixtures;
using Op = Predicate::OperatorType;
using Modifier = Predicate::Modifier;
using Options = Predicate::Options;
using Expression = Predicate::Expression;
using Error = KeyedArchive::DecodingError;
using Uid = KeyedArchive::Uid;

PredicateValue text(const char* value) { return PredicateValue::text(value); }

// Puts the key path on the left and the constant on the right. The opposite order has to be
// spelled out with Predicate::comparison, as the round trip test does once.
Predicate cmp(const char* keyPath, Op op, PredicateValue value, Options options = {}, Modifier modifier = Modifier::direct) {
    return Predicate::comparison(Expression::keyPath(keyPath), op, Expression::constant(std::move(value)), modifier, options);
}

// Shared by the round trip, the check of the written form and the fixtures, so a change here must
// be matched by the expected values and by both host-contains-and-status files.
Predicate hostAndStatus() {
    return Predicate::andPredicate({
        cmp("request.url.host", Op::contains, text("example"), {true, true}),
        cmp("response.statusCode", Op::greaterThanOrEqualTo, PredicateValue::integer(400)),
    });
}

Predicate roundTrip(const Predicate& predicate) { return PredicateArchive::unarchive(PredicateArchive::archive(predicate)); }

TEST(PredicateArchiveTest, EveryPredicateWeWriteReadsBackAsItself) {
    std::vector<Predicate> comparisons;
    // The full product: 11 operators, 3 modifiers and 4 option pairs give 132 comparisons, so a
    // combination that is written like another one shows up as a mismatch.
    for (Op op : {Op::lessThan, Op::lessThanOrEqualTo, Op::greaterThan, Op::greaterThanOrEqualTo, Op::equalTo, Op::notEqualTo, Op::matches,
                  Op::like, Op::beginsWith, Op::endsWith, Op::contains}) {
        for (Modifier modifier : {Modifier::direct, Modifier::any, Modifier::all}) {
            for (Options options : {Options{}, Options{true, false}, Options{false, true}, Options{true, true}}) {
                comparisons.push_back(cmp("request.headerLines", op, text("X-"), options, modifier));
            }
        }
    }
    // Picks the edges of each kind: both ends of the 64-bit range, a negative integer, empty text
    // and an empty list, text outside ASCII, dates with fractions on both sides of zero, and a
    // list within a list. True and 1, or an empty text and no value, must not be merged on the
    // way.
    const std::vector<PredicateValue> constants{
        PredicateValue(),
        PredicateValue::boolean(true),
        PredicateValue::boolean(false),
        PredicateValue::integer(0),
        PredicateValue::integer(-1),
        PredicateValue::integer(INT64_MIN),
        PredicateValue::integer(INT64_MAX),
        PredicateValue::real(2.5),
        PredicateValue::real(-1e300),
        text(""),
        text("caf\u00e9 \U0001F600 \"quoted\""),
        PredicateValue::date({700000000.25}),
        PredicateValue::date({-1.5}),
        PredicateValue::list({}),
        PredicateValue::list({text("GET"), PredicateValue::integer(3), PredicateValue::list({PredicateValue::boolean(false)})}),
    };
    for (const PredicateValue& constant : constants) comparisons.push_back(cmp("request.body.size", Op::equalTo, constant));
    comparisons.push_back(Predicate::comparison(Expression::constant(text("a")), Op::contains, Expression::keyPath("request.url.query"),
                                                Modifier::direct, {}));

    // A copy, not a move: comparisons is still needed below as the contents of one large compound
    // and for its first and last element.
    std::vector<Predicate> cases = comparisons;
    cases.push_back(Predicate::andPredicate(comparisons));
    cases.push_back(Predicate::andPredicate({}));
    cases.push_back(Predicate::orPredicate({}));
    // A not compound takes a list like the others, so it is tried with no subpredicate here and
    // with two in the next case; the count must be kept, not normalised to one.
    cases.push_back(Predicate::notPredicate({}));
    cases.push_back(Predicate::notPredicate({Predicate::orPredicate({hostAndStatus(), Predicate::notPredicate({comparisons.front()})}),
                                             comparisons.back()}));
    // Compares by value; the formatted predicate is printed because the loop has over 150 cases
    // and no other label.
    for (const Predicate& predicate : cases) EXPECT_EQ(roundTrip(predicate), predicate) << predicate.format();
}

TEST(PredicateArchiveTest, TextThePropertyListCannotHoldIsReplacedNotCut) {
    // The first row needs the explicit length 3, since a std::string made from the bare literal
    // would end at the NUL. Each invalid byte of the second row becomes one U+FFFD, while the
    // third row ends in the first two bytes of a three-byte sequence, which together become a
    // single one. The last row shows that valid text is left alone.
    const struct {
        std::string written;
        const char* read;
    } cases[] = {
        {std::string("a\0b", 3), "a\uFFFDb"},
        {"\xff\xfe abc", "\uFFFD\uFFFD abc"},
        {"abc \xe2\x82", "abc \uFFFD"},
        {"caf\u00e9", "caf\u00e9"},
    };
    for (const auto& row : cases) {
        const Predicate written = cmp("a", Op::equalTo, PredicateValue::text(row.written));
        // Only the constant differs between the two sides, so the text after the bad bytes must
        // survive as well.
        EXPECT_EQ(roundTrip(written), cmp("a", Op::equalTo, text(row.read))) << row.read;
    }
}

// What other programs read: the archiver's header, class records and keys.
TEST(PredicateArchiveTest, WritesThePlatformArchiveForm) {
    const ArchiveView archive(PredicateArchive::archive(hostAndStatus()));
    // Borrowed from archive, as are the nodes that libplist's getters return below; archive must
    // outlive them and none of them may be freed here.
    plist_t top = archive.top.get();
    EXPECT_EQ(ArchiveView::string(plist_dict_get_item(top, "$archiver")), "NSKeyedArchiver");
    EXPECT_EQ(ArchiveView::integer(plist_dict_get_item(top, "$version")), 100000);
    EXPECT_EQ(ArchiveView::string(plist_array_get_item(archive.objects(), 0)), "$null");
    // Starts at 0, the slot of $null, so a root that is not read as a reference fails the check
    // below.
    std::uint64_t rootIndex = 0;
    plist_get_uid_val(plist_dict_get_item(plist_dict_get_item(top, "$top"), "root"), &rootIndex);
    EXPECT_EQ(rootIndex, 1u);

    plist_t root = archive.root();
    EXPECT_EQ(archive.classChain(root), (std::vector<std::string>{"NSCompoundPredicate", "NSPredicate", "NSObject"}));
    // The platform numbers compounds 0 for not, 1 for and, 2 for or.
    EXPECT_EQ(ArchiveView::integer(archive.field(root, "NSCompoundPredicateType")), 1);
    plist_t subpredicates = archive.follow(root, "NSSubpredicates");
    EXPECT_EQ(archive.className(subpredicates), "NSArray");
    plist_t items = archive.field(subpredicates, "NS.objects");
    // Must stop the test on failure, because items 0 and 1 are followed below.
    ASSERT_EQ(plist_array_get_size(items), 2u);

    plist_t contains = archive.entry(plist_array_get_item(items, 0));
    EXPECT_EQ(archive.className(contains), "NSComparisonPredicate");
    plist_t op = archive.follow(contains, "NSPredicateOperator");
    // The class and the number are both checked, since CONTAINS has a class named after IN but the
    // operator number 99; IN itself is 10.
    EXPECT_EQ(archive.className(op), "NSInPredicateOperator");
    // at() throws on a chain that is too short, where an index would read past the end.
    EXPECT_EQ(archive.classChain(op).at(1), "NSPredicateOperator");
    EXPECT_EQ(ArchiveView::integer(archive.field(op, "NSOperatorType")), 99);
    EXPECT_EQ(ArchiveView::integer(archive.field(op, "NSModifier")), 0);
    // Both flags of the options are set in hostAndStatus(), and each is one bit: 1 + 2 = 3.
    EXPECT_EQ(ArchiveView::integer(archive.field(op, "NSOptions")), 3);

    plist_t left = archive.follow(contains, "NSLeftExpression");
    EXPECT_EQ(archive.className(left), "NSKeyPathExpression");
    EXPECT_EQ(ArchiveView::integer(archive.field(left, "NSExpressionType")), 3);
    // A key path is written as a function call: the operand is the evaluated object itself, the
    // selector is valueForKeyPath: and the single argument is a specifier that holds the path.
    // Other readers rely on this shape, so checking the path alone would not be enough.
    EXPECT_EQ(archive.className(archive.follow(left, "NSOperand")), "NSSelfExpression");
    EXPECT_EQ(ArchiveView::string(archive.follow(left, "NSSelectorName")), "valueForKeyPath:");
    plist_t specifier = archive.entry(plist_array_get_item(archive.field(archive.follow(left, "NSArguments"), "NS.objects"), 0));
    EXPECT_EQ(archive.className(specifier), "NSKeyPathSpecifierExpression");
    EXPECT_EQ(ArchiveView::string(archive.follow(specifier, "NSKeyPath")), "request.url.host");

    plist_t right = archive.follow(contains, "NSRightExpression");
    EXPECT_EQ(archive.className(right), "NSConstantValueExpression");
    EXPECT_EQ(ArchiveView::integer(archive.field(right, "NSExpressionType")), 0);
    EXPECT_EQ(ArchiveView::string(archive.follow(right, "NSConstantValue")), "example");

    plist_t status = archive.entry(plist_array_get_item(items, 1));
    plist_t statusOp = archive.follow(status, "NSPredicateOperator");
    EXPECT_EQ(archive.className(statusOp), "NSComparisonPredicateOperator");
    // On the platform 3 is >=, in the order <, <=, >, >=, ==, !=.
    EXPECT_EQ(ArchiveView::integer(archive.field(statusOp, "NSOperatorType")), 3);
    plist_t number = archive.follow(archive.follow(status, "NSRightExpression"), "NSConstantValue");
    // The node type is checked too, since 400 stored as a real would be a different kind of
    // constant.
    EXPECT_EQ(plist_get_node_type(number), PLIST_UINT);
    EXPECT_EQ(ArchiveView::integer(number), 400);
}

TEST(PredicateArchiveTest, HandBuiltArchivesDecode) {
    // Key paths as valueForKeyPath: with a specifier; operator objects with NSOperatorType.
    EXPECT_EQ(PredicateArchive::unarchive(fixtureArchive("host-contains-and-status.xml")), hostAndStatus());
    // The same archive as another program's binary writer lays it out.
    EXPECT_EQ(PredicateArchive::unarchive(fixtureArchive("host-contains-and-status.bplist")), hostAndStatus());

    // Nested none/any, a mutable string constant, an operator named by class and NSNegate only,
    // a key path stored directly under NSKeyPath.
    const Predicate none = Predicate::andPredicate({
        Predicate::notPredicate({Predicate::orPredicate({
            cmp("request.headerLines", Op::beginsWith, text("X-Debug: "), {true, false}, Modifier::any),
            cmp("request.method", Op::notEqualTo, text("POST")),
        })}),
        cmp("isImportedBoolString", Op::equalTo, text("true")),
        cmp("request.url.path", Op::matches, text("/api/v[0-9]+/.*")),
        cmp("request.url.completePath", Op::like, text("*.png?*"), {true, false}),
    });
    // NONE has no predicate of its own: it is a not around an or, and the fixture must decode to
    // exactly that nesting, including the options and the ANY modifier.
    EXPECT_EQ(PredicateArchive::unarchive(fixtureArchive("none-of-header-or-method.xml")), none);

    // Every kind of constant.
    const Predicate constants = Predicate::orPredicate({
        cmp("request.body.size", Op::lessThan, PredicateValue::real(1024.5)),
        cmp("request.url.query", Op::equalTo, PredicateValue()),
        cmp("response.body.string", Op::equalTo, PredicateValue()),
        cmp("startDate", Op::greaterThan, PredicateValue::date({700000000.25})),
        cmp("request.method", Op::notEqualTo, PredicateValue::list({text("GET"), PredicateValue::integer(-1), PredicateValue::boolean(true)})),
        cmp("isImported", Op::equalTo, PredicateValue::boolean(false)),
        cmp("response.body.string", Op::contains, text("caf\u00e9 \u2713")),
    });
    EXPECT_EQ(PredicateArchive::unarchive(fixtureArchive("constants.xml")), constants);
}

// A writer that can also build what a hostile file holds.
struct Hostile {
    KeyedArchive::Writer writer;

    // Returns the object before it is added to the table, so that a case can still overwrite a key
    // or place it in a reserved slot.
    KeyedArchive::Writer::Object compound(std::int64_t type, Uid subpredicates) {
        auto object = writer.object({"NSCompoundPredicate", "NSPredicate", "NSObject"});
        object.set("NSCompoundPredicateType", type);
        object.set("NSSubpredicates", subpredicates);
        return object;
    }
    // Uses the short form with NSKeyPath directly on the expression, not the function call that
    // archive() writes; the decoder takes both.
    Uid keyPath(const char* path) {
        auto object = writer.object({"NSKeyPathExpression", "NSFunctionExpression", "NSExpression", "NSObject"});
        object.set("NSExpressionType", std::int64_t{3});
        object.set("NSKeyPath", writer.string(path));
        return writer.add(std::move(object));
    }
    // Leaves out NSExpressionType. SharedObjectsWithinBoundsDecode decodes such a constant, so the
    // class has to be enough.
    Uid constant(Uid value) {
        auto object = writer.object({"NSConstantValueExpression", "NSExpression", "NSObject"});
        object.set("NSConstantValue", value);
        return writer.add(std::move(object));
    }
    // The class stays the equality operator whatever the type is, so the number has to decide:
    // type 10 must be refused as IN and not read as ==. NSOptions is left out, which decodes as no
    // options.
    Uid op(std::int64_t type, std::int64_t modifier = 0) {
        auto object = writer.object({"NSEqualityPredicateOperator", "NSPredicateOperator", "NSObject"});
        object.set("NSOperatorType", type);
        object.set("NSModifier", modifier);
        return writer.add(std::move(object));
    }
    // Takes references to objects that are already in the table, so cases build from the leaves
    // upwards. Only cycles need a slot reserved beforehand.
    Uid comparison(Uid op, Uid left, Uid right) {
        auto object = writer.object({"NSComparisonPredicate", "NSPredicate", "NSObject"});
        object.set("NSPredicateOperator", op);
        object.set("NSLeftExpression", left);
        object.set("NSRightExpression", right);
        return writer.add(std::move(object));
    }
    std::vector<std::uint8_t> finish(Uid root) { return writer.finish(root); }
};

// Turns the exception into a value that the table can compare. Other exception types pass through
// and fail the test.
Error::Kind decodingErrorOf(const std::vector<std::uint8_t>& bytes) {
    try {
        PredicateArchive::unarchive(bytes);
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()), "");
        return error.kind();
    }
    // The kind returned next is only a filler and equals what many rows expect; this failure is
    // what reports input that decoded.
    ADD_FAILURE() << "decoded";
    return Error::Kind::damaged;
}

TEST(PredicateArchiveTest, BadArchivesAreDecodingErrors) {
    struct Case {
        const char* what;
        // A function, so each archive is built when its row runs, with a writer of its own.
        std::function<std::vector<std::uint8_t>()> archive;
        Error::Kind expected;
    };
    const std::vector<Case> cases{
        {"not a property list", [] { return std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}; }, Error::Kind::notAnArchive},
        {"empty", [] { return std::vector<std::uint8_t>{}; }, Error::Kind::notAnArchive},
        {"XML instead of binary", [] { return readFixture("host-contains-and-status.xml"); }, Error::Kind::notAnArchive},
        // A key holding NUL characters, on which libplist stops the program when it iterates keys.
        {"a key with NUL characters", [] { return readFixture("key-with-nul-characters.bplist"); }, Error::Kind::damaged},
        {"a property list that is no archive",
         [] {
             PlistPtr node(plist_new_array());
             return toBinary(node.get());
         },
         Error::Kind::notAnArchive},
        {"root out of range",
         [] {
             Hostile h;
             auto bytes = h.finish(h.writer.string("x"));
             auto top = parseBinary(bytes);
             // The writer would not produce this root, so the finished archive is parsed and
             // patched. The table holds little more than $null and one string, far fewer than 77
             // objects. The dictionary takes ownership of the new node.
             plist_dict_set_item(plist_dict_get_item(top.get(), "$top"), "root", plist_new_uid(77));
             return toBinary(top.get());
         },
         Error::Kind::damaged},
        {"reference out of range",
         [] {
             Hostile h;
             // Here the root is sound and the bad reference sits one level down, so checking the
             // root alone would not catch it.
             const Uid root = h.writer.add(h.compound(1, Uid{9999}));
             return h.finish(root);
         },
         Error::Kind::damaged},
        {"root is a plain string", [] { Hostile h; return h.finish(h.writer.string("x")); }, Error::Kind::damaged},
        {"compound type of the wrong type",
         [] {
             Hostile h;
             auto object = h.compound(1, h.writer.array({}));
             // Overwrites the valid number with text; the class and the subpredicates stay
             // correct, so the type is the one thing to object to.
             object.set("NSCompoundPredicateType", std::string("and"));
             return h.finish(h.writer.add(std::move(object)));
         },
         Error::Kind::damaged},
        {"compound type out of range", [] { Hostile h; return h.finish(h.writer.add(h.compound(3, h.writer.array({})))); }, Error::Kind::damaged},
        {"subpredicates are a string", [] { Hostile h; return h.finish(h.writer.add(h.compound(1, h.writer.string("x")))); }, Error::Kind::damaged},
        {"a class that is not decoded",
         [] {
             Hostile h;
             // A sound object of a class that the decoder does not handle. It must be reported as
             // unsupportedClass, so that it can be told apart from a damaged file.
             auto object = h.writer.object({"NSFetchRequestExpression", "NSExpression", "NSObject"});
             const Uid expression = h.writer.add(std::move(object));
             return h.finish(h.writer.add(h.compound(1, h.writer.array({h.comparison(h.op(4), expression, expression)}))));
         },
         Error::Kind::unsupportedClass},
        {"a data constant",
         [] {
             Hostile h;
             // Has no contents at all, so the class name has to settle the matter, not a failed
             // read of the bytes.
             const Uid data = h.writer.add(h.writer.object({"NSData", "NSObject"}));
             return h.finish(h.comparison(h.op(4), h.keyPath("a"), h.constant(data)));
         },
         Error::Kind::unsupportedClass},
        {"an operator we do not support (IN)",
         [] { Hostile h; return h.finish(h.comparison(h.op(10), h.keyPath("a"), h.constant(h.writer.string("b")))); }, Error::Kind::unsupportedValue},
        {"a modifier out of range",
         [] { Hostile h; return h.finish(h.comparison(h.op(4, 7), h.keyPath("a"), h.constant(h.writer.string("b")))); }, Error::Kind::damaged},
        {"a class record that is not one",
         [] {
             Hostile h;
             const Uid root = h.writer.add(h.compound(1, h.writer.array({})));
             auto top = parseBinary(h.finish(root));
             plist_t object = plist_array_get_item(plist_dict_get_item(top.get(), "$objects"), 1);
             // Reference 0 is in range but leads to the string $null, not to a class record, so a
             // check of the range alone would accept it.
             plist_dict_set_item(object, "$class", plist_new_uid(0));
             return toBinary(top.get());
         },
         Error::Kind::damaged},
        {"a compound that contains itself",
         [] {
             Hostile h;
             // Reserving gives the reference before the object exists, which is what lets the
             // object list itself among its subpredicates. Cycles are reported as tooDeep:
             // following one ends at the depth limit.
             const Uid root = h.writer.reserve();
             h.writer.place(root, h.compound(1, h.writer.array({root})));
             return h.finish(root);
         },
         Error::Kind::tooDeep},
        {"a list constant that contains itself",
         [] {
             Hostile h;
             const Uid list = h.writer.reserve();
             h.writer.placeArray(list, {h.writer.string("a"), list});
             return h.finish(h.comparison(h.op(4), h.keyPath("a"), h.constant(list)));
         },
         Error::Kind::tooDeep},
        {"an operator that is its own expression",
         [] {
             Hostile h;
             const Uid root = h.writer.reserve();
             auto object = h.writer.object({"NSComparisonPredicate", "NSPredicate", "NSObject"});
             object.set("NSPredicateOperator", h.op(4));
             // Both sides lead back to the comparison. The expected kind is tooDeep, not
             // unsupportedClass, although the object used as an expression has the class of a
             // predicate.
             object.set("NSLeftExpression", root);
             object.set("NSRightExpression", root);
             h.writer.place(root, std::move(object));
             return h.finish(root);
         },
         Error::Kind::tooDeep},
        {"deep nesting",
         [] {
             Hostile h;
             Uid inner = h.writer.add(h.compound(1, h.writer.array({})));
             // No cycle here: 1000 distinct levels, built from the inside out. The decoder must
             // stop at its limit before the recursion uses up the stack.
             for (int i = 0; i < 1000; ++i) inner = h.writer.add(h.compound(2, h.writer.array({inner})));
             return h.finish(inner);
         },
         Error::Kind::tooDeep},
        {"deeply nested lists",
         [] {
             Hostile h;
             Uid inner = h.writer.array({});
             // The same for values, which nest without any compound in between, so the limit has
             // to hold on this path too.
             for (int i = 0; i < 1000; ++i) inner = h.writer.array({inner});
             return h.finish(h.comparison(h.op(4), h.keyPath("a"), h.constant(inner)));
         },
         Error::Kind::tooDeep},
        {"shared objects that multiply",
         [] {
             // Each level refers to the next one twice: 2^40 visits if nothing stopped it.
             Hostile h;
             Uid inner = h.comparison(h.op(4), h.keyPath("a"), h.constant(h.writer.string("b")));
             // The table grows by one compound and one array a level, while the visits double: 1,
             // 2, 4 and so on. The file stays small and 40 levels are not too deep, so only a
             // bound on the visits stops this; hence tooLarge.
             for (int i = 0; i < 40; ++i) inner = h.writer.add(h.compound(1, h.writer.array({inner, inner})));
             return h.finish(inner);
         },
         Error::Kind::tooLarge},
    };
    for (const Case& row : cases) EXPECT_EQ(decodingErrorOf(row.archive()), row.expected) << row.what;
}

TEST(PredicateArchiveTest, SharedObjectsWithinBoundsDecode) {
    // The platform's archiver shares objects (one self expression, one string): sharing is not a
    // cycle.
    Hostile h;
    const Uid comparison = h.comparison(h.op(4), h.keyPath("a"), h.constant(h.writer.string("b")));
    // One reference used three times decodes to three equal leaves. A decoder that refused each
    // object seen before would fail here.
    const Uid root = h.writer.add(h.compound(2, h.writer.array({comparison, comparison, comparison})));
    const Predicate decoded = PredicateArchive::unarchive(h.finish(root));
    const Predicate leaf = cmp("a", Op::equalTo, text("b"));
    EXPECT_EQ(decoded, Predicate::orPredicate({leaf, leaf, leaf}));
}

} // namespace
} // namespace Quorvel
