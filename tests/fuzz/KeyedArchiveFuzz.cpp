// libFuzzer harness for keyed-archive decoding (predicates and regular expressions). Every input
// must decode or end in a decoding error; what decodes must write and read back as itself.
//
// Build and run (clang, from the repository root; seeds from the test fixtures):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     tests/fuzz/KeyedArchiveFuzz.cpp Quorvel/Core/KeyedArchive.cpp Quorvel/Core/Predicate.cpp \
//     Quorvel/Core/PredicateValue.cpp Quorvel/Core/PredicateArchive.cpp Quorvel/Core/RegularExpression.cpp \
//     CoreTolvan/Util/Log.cpp $(pkg-config --cflags --libs libplist-2.0 icu-uc icu-i18n) -o /tmp/keyed-archive-fuzz
//   mkdir -p /tmp/keyed-archive-corpus && /tmp/keyed-archive-fuzz -max_total_time=120 /tmp/keyed-archive-corpus <seed folder>
// The seed folder holds binary archives, for example the fixtures converted by the tests
// (tests/Quorvel/Core/fixtures/*.bplist is one as it stands).

#include "Quorvel/Core/PredicateArchive.h"
#include "Quorvel/Core/PredicateKeyPathResolver.h"
#include "Quorvel/Core/RegularExpression.h"

#include <cstdio>
#include <cstdlib>

namespace {

class AnswerEverything : public Quorvel::PredicateKeyPathResolver {
public:
    std::optional<Quorvel::PredicateValue> valueForKeyPath(std::string_view keyPath) const override {
        using Quorvel::PredicateValue;
        if (keyPath.size() % 3 == 0) return PredicateValue::list({PredicateValue::text("a: b"), PredicateValue::integer(4)});
        if (keyPath.size() % 3 == 1) return PredicateValue::integer(static_cast<std::int64_t>(keyPath.size()));
        return PredicateValue::text(std::string(keyPath));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const Quorvel::Predicate predicate = Quorvel::PredicateArchive::unarchive(bytes);
        if (!(Quorvel::PredicateArchive::unarchive(Quorvel::PredicateArchive::archive(predicate)) == predicate)) {
            std::fprintf(stderr, "predicate does not read back as itself: %s\n", predicate.format().c_str());
            std::abort();
        }
        static const AnswerEverything object;
        predicate.evaluate(object);
    } catch (const Quorvel::KeyedArchive::DecodingError&) {
    }
    try {
        const Quorvel::RegularExpression expression = Quorvel::RegularExpression::unarchive(bytes);
        if (!(Quorvel::RegularExpression::unarchive(expression.archivedData()) == expression)) std::abort();
    } catch (const Quorvel::KeyedArchive::DecodingError&) {
    }
    return 0;
}
