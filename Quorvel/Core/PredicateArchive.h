#pragma once

#include "Quorvel/Core/KeyedArchive.h"
#include "Quorvel/Core/Predicate.h"

#include <cstdint>
#include <span>
#include <vector>

namespace Quorvel {

// Predicates in the platform keyed archiver's form, as session files ("nspredicateData") and
// rules files ("predicateData") hold them: NSCompoundPredicate, NSComparisonPredicate with its
// operator object, NSExpression in its key-path and constant-value forms, and the constants
// NSString, NSMutableString, NSNumber, NSDate, NSArray and NSNull. Objects of any other class are a
// decoding error.
class PredicateArchive {
public:
    // The archive whose root object is the predicate.
    static std::vector<std::uint8_t> archive(const Predicate& predicate);
    // The predicate at the archive's root, compound or not; throws `KeyedArchive::DecodingError`.
    static Predicate unarchive(std::span<const std::uint8_t> bytes);

    // The same, for a predicate held inside a larger archive (saved filters of older versions).
    static KeyedArchive::Uid encode(KeyedArchive::Writer& writer, const Predicate& predicate);
    static Predicate decode(KeyedArchive::Reader& reader, KeyedArchive::Uid uid);
};

} // namespace Quorvel
