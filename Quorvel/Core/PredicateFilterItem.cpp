#include "Quorvel/Core/PredicateFilterItem.h"

#include "Quorvel/Core/PredicateArchive.h"

namespace Quorvel {

namespace {

using Uid = KeyedArchive::Uid;
using Reader = KeyedArchive::Reader;
using Error = KeyedArchive::DecodingError;

constexpr std::string_view className = "PredicateFilterItem";

// Older versions may have archived the class under its module-qualified name.
bool isItemClass(std::string_view name) {
    return name == className || (name.size() > className.size() && name.ends_with(className)
                                 && name[name.size() - className.size() - 1] == '.');
}

} // namespace

PredicateFilterItem::PredicateFilterItem(std::string name, Predicate predicate)
    : name_(std::move(name)), predicate_(std::move(predicate)) {}

KeyedArchive::Uid PredicateFilterItem::encode(KeyedArchive::Writer& writer) const {
    const Uid uid = writer.reserve();
    auto object = writer.object({std::string(className), "NSObject"});
    object.set("name", writer.string(name_));
    object.set("predicate", PredicateArchive::encode(writer, predicate_));
    writer.place(uid, std::move(object));
    return uid;
}

std::optional<PredicateFilterItem> PredicateFilterItem::decode(Reader& reader, Uid uid) {
    try {
        Reader::Visit visit(reader, uid);
        if (reader.kindOf(uid) != Reader::EntryKind::keyedObject) return std::nullopt;
        const Reader::Object object = reader.object(uid);
        if (!isItemClass(object.className())) return std::nullopt;
        const auto nameUid = object.uid("name");
        const auto predicateUid = object.uid("predicate");
        if (!nameUid || nameUid->isNull() || !predicateUid || predicateUid->isNull()) return std::nullopt;
        std::string name = reader.decodeString(*nameUid);
        Predicate predicate = PredicateArchive::decode(reader, *predicateUid);
        if (!predicate.isCompound()) return std::nullopt;
        return PredicateFilterItem(std::move(name), std::move(predicate));
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::vector<std::uint8_t> PredicateFilterItem::archiveArray(const std::vector<PredicateFilterItem>& items) {
    KeyedArchive::Writer writer;
    const Uid root = writer.reserve();
    KeyedArchive::UidList uids;
    for (const auto& item : items) uids.push_back(item.encode(writer));
    writer.placeArray(root, uids);
    return writer.finish(root);
}

PredicateFilterItem::ArrayContents PredicateFilterItem::unarchiveArray(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    ArrayContents contents;
    Reader::Visit visit(reader, reader.root());
    for (Uid uid : reader.arrayItems(reader.root())) {
        if (auto item = decode(reader, uid)) {
            contents.items.push_back(std::move(*item));
        } else {
            ++contents.skipped;
        }
    }
    return contents;
}

} // namespace Quorvel
