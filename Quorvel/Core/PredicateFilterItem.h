#pragma once

#include "Quorvel/Core/KeyedArchive.h"
#include "Quorvel/Core/Predicate.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quorvel {

// A saved filter as older versions archived it under the setting "filters": a keyed object with
// the keys "name" (a string) and "predicate" (a compound predicate), kept in an archived array.
class PredicateFilterItem {
public:
    PredicateFilterItem(std::string name, Predicate predicate);

    const std::string& name() const { return name_; }
    const Predicate& predicate() const { return predicate_; }

    KeyedArchive::Uid encode(KeyedArchive::Writer& writer) const;
    // Nothing when the object is not such an item, "name" is missing or not a string, or
    // "predicate" is missing or not a compound predicate, or the object's part of the archive is
    // damaged in any way.
    static std::optional<PredicateFilterItem> decode(KeyedArchive::Reader& reader, KeyedArchive::Uid uid);

    // The archived array of items, as the setting held it.
    static std::vector<std::uint8_t> archiveArray(const std::vector<PredicateFilterItem>& items);

    struct ArrayContents {
        std::vector<PredicateFilterItem> items;
        std::size_t skipped = 0; // elements that did not decode to an item
    };
    // The items of an archived array, in order. Throws `KeyedArchive::DecodingError` when the
    // bytes are not an archive whose root is an array.
    static ArrayContents unarchiveArray(std::span<const std::uint8_t> bytes);

private:
    std::string name_;
    Predicate predicate_;
};

} // namespace Quorvel
