// A bounded, repeatable fuzz of archive decoding: valid archives are mutated, in their property
// list structure and in their bytes, and every result must either decode or fail with a
// decoding error. Run it in the sanitizer build to catch memory faults as well.

#include "Quorvel/Core/PredicateArchive.h"
#include "Quorvel/Core/PredicateKeyPathResolver.h"
#include "Quorvel/Core/RegularExpression.h"

#include "KeyedArchiveFixtures.h"

#include <gtest/gtest.h>

#include <random>

namespace Quorvel {
namespace {

using namespace TestFixtures;
using Op = Predicate::OperatorType;
using Expression = Predicate::Expression;

// Knows every key path, so that decoded predicates are evaluated all the way down.
class AnswerEverything : public PredicateKeyPathResolver {
public:
    // The length of the key path picks the type of the answer, so comparisons also meet values of
    // types they were not written for. "startDate" has 9 characters and gives the list,
    // "request.url.path" has 16 and gives the integer 16, "request.method" has 14 and gives its
    // own name as text.
    std::optional<PredicateValue> valueForKeyPath(std::string_view keyPath) const override {
        if (keyPath.size() % 3 == 0) return PredicateValue::list({PredicateValue::text("a: b"), PredicateValue::integer(4)});
        if (keyPath.size() % 3 == 1) return PredicateValue::integer(static_cast<std::int64_t>(keyPath.size()));
        return PredicateValue::text(std::string(keyPath));
    }
};

// The valid archives that the mutations start from. The order matters for repeatability, because
// the test picks a seed by round number.
std::vector<std::vector<std::uint8_t>> seeds() {
    const auto comparison = [](const char* keyPath, Op op, PredicateValue value, Predicate::Modifier modifier, Predicate::Options options) {
        return Predicate::comparison(Expression::keyPath(keyPath), op, Expression::constant(std::move(value)), modifier, options);
    };
    // Nests a NOT around an OR around five comparisons, so that one seed holds compound
    // predicates, several operators, both option flags and text, real, date and list constants.
    const Predicate rich = Predicate::notPredicate({Predicate::orPredicate({
        comparison("request.headerLines", Op::like, PredicateValue::text("*gzip*"), Predicate::Modifier::any, {true, false}),
        comparison("response.statusCode", Op::lessThan, PredicateValue::real(400.5), Predicate::Modifier::direct, {}),
        comparison("request.url.path", Op::matches, PredicateValue::text("/v[0-9]+/.*"), Predicate::Modifier::direct, {false, true}),
        comparison("startDate", Op::greaterThan, PredicateValue::date({1.5}), Predicate::Modifier::direct, {}),
        comparison("request.method", Op::equalTo,
                   PredicateValue::list({PredicateValue::text("GET"), PredicateValue(), PredicateValue::boolean(true)}), Predicate::Modifier::direct, {}),
    })});
    return {
        PredicateArchive::archive(rich),
        fixtureArchive("host-contains-and-status.xml"),
        fixtureArchive("host-contains-and-status.bplist"),
        fixtureArchive("none-of-header-or-method.xml"),
        fixtureArchive("constants.xml"),
        fixtureArchive("regular-expression.xml"),
    };
}

class Mutator {
public:
    // The same seed repeats the same run with the same standard library. The engine's output is
    // fixed by the standard, but that of uniform_int_distribution is not, so another library may
    // produce other mutations.
    explicit Mutator(std::uint64_t seed) : random_(seed) {}

    // Returns a number from 0 to bound - 1. A bound of 0 gives 0, as bound - 1 would otherwise
    // wrap round to the largest size_t. Each draw moves the shared engine on, so adding or
    // removing one changes all mutations after it.
    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }

    std::vector<std::uint8_t> bytes(std::vector<std::uint8_t> data) {
        const std::size_t edits = 1 + below(4);
        // Erasing and truncating can empty the data, and then there is no position left to edit,
        // so the loop stops early.
        for (std::size_t i = 0; i < edits && !data.empty(); ++i) {
            const std::size_t at = below(data.size());
            switch (below(5)) {
            case 0: data[at] ^= static_cast<std::uint8_t>(1u << below(8)); break;
            case 1: data[at] = static_cast<std::uint8_t>(below(256)); break;
            case 2: data.erase(data.begin() + static_cast<std::ptrdiff_t>(at)); break;
            case 3: data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(below(256))); break;
            // The position is below the size, so this cuts off at least one byte; position 0 cuts
            // off everything.
            default: data.resize(at); break;
            }
        }
        return data;
    }

    // Edits the parsed tree and writes it out again, so the result is still a well-formed property
    // list and the damage reaches the archive decoding behind the parser. The data has to be a
    // valid binary archive with at least two entries in $objects.
    std::vector<std::uint8_t> structure(const std::vector<std::uint8_t>& data) {
        PlistPtr top = parseBinary(data);
        plist_t objects = plist_dict_get_item(top.get(), "$objects");
        const std::size_t edits = 1 + below(3);
        for (std::size_t i = 0; i < edits; ++i) {
            const auto count = static_cast<std::uint32_t>(plist_array_get_size(objects));
            // One edit in ten redirects the root instead of changing an entry. Only "root" inside
            // $top is replaced, so $top itself remains a dictionary for later edits.
            if (below(10) == 0) {
                plist_dict_set_item(plist_dict_get_item(top.get(), "$top"), "root", randomNode(count));
                continue;
            }
            // Entry 0, the $null marker, is left alone: with 10 entries the index runs from 1 to
            // 9. Edits replace entries without adding or removing any, so count stays the same
            // throughout.
            const auto index = static_cast<std::uint32_t>(1 + below(count - 1));
            plist_t entry = plist_array_get_item(objects, index);
            // Entries that are not dictionaries can only be replaced whole; a dictionary is
            // replaced whole one time in eight and otherwise has a single key changed.
            if (plist_get_node_type(entry) != PLIST_DICT || below(8) == 0) {
                // The array takes ownership of what it is given, so an entry put in a second place
                // has to be a copy; sharing the node would free it twice.
                plist_array_set_item(objects, below(3) == 0 ? plist_copy(plist_array_get_item(objects, static_cast<std::uint32_t>(below(count))))
                                                            : randomNode(count),
                                     index);
                continue;
            }
            std::vector<std::string> keys = keysOf(entry);
            if (keys.empty()) continue;
            const std::string key = keys[below(keys.size())];
            // The key may be any of the entry's own, $class included, so class references get lost
            // or redirected as well as fields.
            if (below(6) == 0) plist_dict_remove_item(entry, key.c_str());
            else plist_dict_set_item(entry, key.c_str(), randomNode(count));
        }
        return toBinary(top.get());
    }

private:
    // Makes a node that belongs to nobody yet; the caller must put it into a container, which then
    // frees it. The count is the length of $objects and sets the range of the UIDs.
    plist_t randomNode(std::uint32_t count) {
        switch (below(9)) {
        case 0:
        // With 10 entries this draws 0 to 11, and 10 and 11 name no entry.
        case 1: return plist_new_uid(below(count + 2));  // mostly in range, sometimes just past it
        // Indexes far beyond the entries, at the limit of 64 bits and just past the largest signed
        // 32-bit number.
        case 2: return plist_new_uid(below(2) ? UINT64_MAX : 1u << 31);
        case 3: return plist_new_uint(below(2) ? below(200) : UINT64_MAX - below(3));
        case 4: return plist_new_string(below(2) ? "$null" : "request.url.host");
        case 5: return plist_new_real(below(2) ? -0.0 : 1e308);
        case 6: return plist_new_bool(static_cast<std::uint8_t>(below(2)));
        case 7: {
            plist_t array = plist_new_array();
            // Up to three references, drawn without regard to cycles, so an array may come to
            // contain itself. The starting value is drawn once, not on each pass.
            for (std::size_t i = below(4); i > 0; --i) plist_array_append_item(array, plist_new_uid(below(count + 1)));
            if (below(4) == 0) plist_array_append_item(array, plist_new_string("x"));
            return array;
        }
        default: {
            plist_t dict = plist_new_dict();
            if (below(2)) plist_dict_set_item(dict, "$class", plist_new_uid(below(count)));
            if (below(2)) plist_dict_set_item(dict, "$classname", plist_new_string("NSArray"));
            return dict;
        }
        }
    }

    std::mt19937_64 random_;
};

// Totals over the whole run. Both decoders add to errors, so one input can count there twice.
struct Outcome {
    int predicates = 0;
    int expressions = 0;
    int errors = 0;
};

// Gives the same bytes to both decoders, each in its own try block, so that a failure of the first
// does not keep the second from running. Only DecodingError is caught: any other exception leaves
// the function and fails the test.
void decodeEverything(const std::vector<std::uint8_t>& bytes, Outcome& outcome) {
    static const AnswerEverything object;
    try {
        const Predicate predicate = PredicateArchive::unarchive(bytes);
        ++outcome.predicates;
        // Whatever decoded must also write and read back as itself, evaluate and print.
        ASSERT_EQ(PredicateArchive::unarchive(PredicateArchive::archive(predicate)), predicate) << predicate.format();
        predicate.evaluate(object);
        EXPECT_FALSE(predicate.format().empty());
    } catch (const KeyedArchive::DecodingError&) {
        ++outcome.errors;
    }
    try {
        const RegularExpression expression = RegularExpression::unarchive(bytes);
        ++outcome.expressions;
        EXPECT_EQ(RegularExpression::unarchive(expression.archivedData()), expression);
    } catch (const KeyedArchive::DecodingError&) {
        ++outcome.errors;
    }
}

TEST(KeyedArchiveMutationTest, MutatedArchivesDecodeOrFailCleanly) {
    const auto inputs = seeds();
    Mutator mutator(0x7011'7a11);
    Outcome outcome;
    for (int round = 0; round < 2500; ++round) {
        // Takes the seeds in turn. Both kinds of mutation start from the untouched seed, so damage
        // does not pile up from round to round.
        const auto& seed = inputs[static_cast<std::size_t>(round) % inputs.size()];
        decodeEverything(mutator.structure(seed), outcome);
        decodeEverything(mutator.bytes(seed), outcome);
        // A failed ASSERT only leaves decodeEverything, not this loop, so the loop has to check
        // for itself; otherwise one defect could be reported thousands of times.
        if (HasFatalFailure()) return;
    }
    // The run must reach the decoders, not stop at the property-list parser every time.
    EXPECT_GT(outcome.predicates, 40);
    EXPECT_GT(outcome.expressions, 10);
    EXPECT_GT(outcome.errors, 500);
}

} // namespace
} // namespace Quorvel
