/*
 * Writes and reads the binary property list of a keyed archive through libplist. A `Writer`
 * collects entries in a flat list whose positions are the UIDs, and `finish` turns the list into
 * nodes and then bytes. A `Reader` checks the header, copies plain values and class records into
 * an equal list, and keeps the parsed tree because the fields of keyed objects are read from it on
 * demand. Decoding starts at `root()`, opens a `Visit` per object, and gets its fields through an
 * `Object`. Those views point into the reader, so the reader must outlive them.
 */
#include "Quorvel/Core/KeyedArchive.h"

#include "CoreTolvan/HTTP/TextEncoding.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <limits>
#include <memory>

#include <plist/plist.h>

namespace Quorvel {

namespace {

// The writer stores this name and the version below, and the reader demands exactly the same two
// values, so changing either makes archives written earlier unreadable.
constexpr const char* archiverName = "NSKeyedArchiver";
constexpr std::uint64_t archiveVersion = 100000;

// `plist_free` releases a node with all its children, so only the top node of a tree may be held
// this way. Nodes fetched from a dictionary or an array still belong to their parent.
struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The texts end without a full stop because the `DecodingError` constructor adds the detail and
// the punctuation.
const char* descriptionOf(KeyedArchive::DecodingError::Kind kind) {
    using Kind = KeyedArchive::DecodingError::Kind;
    // Without a `default`, a compiler can warn when a new kind has no text here; the return after
    // the switch serves values outside the enumeration.
    switch (kind) {
    case Kind::notAnArchive: return "The data is not a keyed archive";
    case Kind::damaged: return "The keyed archive is damaged";
    case Kind::unsupportedClass: return "The keyed archive holds an object of a class that cannot be decoded";
    case Kind::unsupportedValue: return "The keyed archive holds a value that is not supported";
    case Kind::tooDeep: return "The keyed archive nests its objects too deeply";
    case Kind::tooLarge: return "The keyed archive holds too many objects";
    }
    return "The keyed archive cannot be read";
}

// Callers check that the node is a string first. A null pointer from libplist gives an empty
// string, which a caller can't tell from stored empty text.
std::string stringOf(plist_t node) {
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return text ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

// Text the program can carry and write back unchanged: well-formed UTF-8 without NUL characters
// (property-list strings are written as C strings).
bool isCleanText(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // `nextUTF8Character` moves `i` itself, so the loop header has no increment. Empty text never
    // enters the loop and counts as well-formed.
    for (std::size_t i = 0; i < text.size();) {
        if (CoreTolvan::nextUTF8Character(bytes, i, text.size()) <= 0) return false;
    }
    return true;
}

// Text as libplist can write it: ill-formed UTF-8 (which it would garble) and NUL characters (at
// which it would cut the text) become U+FFFD.
std::string writableText(std::string_view text) {
    if (isCleanText(text)) return std::string(text);
    std::string result;
    result.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // The three bytes are U+FFFD in UTF-8. For the three bytes 'a', NUL, 'b' the result is
        // 'a', EF BF BD, 'b', five bytes, so the reserved size is only a starting point. The
        // helper has to move `i` on a failure too, or the loop would not end.
        if (CoreTolvan::nextUTF8Character(bytes, i, text.size()) <= 0) result += "\xEF\xBF\xBD";
        else result.append(text.data() + start, i - start);
    }
    return result;
}

// Reading refuses bad text where writing repairs it: a replaced character would give the caller
// text that differs from what the archive holds.
std::optional<std::string> cleanStringOf(plist_t node) {
    std::string text = stringOf(node);
    if (!isCleanText(text)) return std::nullopt;
    return text;
}

// Copies a node's value out of the tree and never throws for an unexpected shape; it returns
// `Unsupported`, which the typed accessors turn into an error.
KeyedArchive::Field fieldOf(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_UID: {
        std::uint64_t index = 0;
        plist_get_uid_val(node, &index);
        return KeyedArchive::Uid{index};
    }
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // The cast keeps the bit pattern, so 18446744073709551615 reads as -1; `nodeOf` makes the
        // opposite cast when writing.
        return static_cast<std::int64_t>(value);  // binary plists store signed 64-bit integers
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
    }
    case PLIST_STRING: {
        auto text = cleanStringOf(node);
        if (!text) return KeyedArchive::Unsupported{};
        return std::move(*text);
    }
    case PLIST_ARRAY: {
        KeyedArchive::UidList list;
        const std::uint32_t count = plist_array_get_size(node);
        list.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            plist_t item = plist_array_get_item(node, i);
            // One item that is not a UID makes the whole array `Unsupported`, so a list is never
            // returned with gaps. An empty array gives an empty list.
            if (!item || plist_get_node_type(item) != PLIST_UID) return KeyedArchive::Unsupported{};
            std::uint64_t index = 0;
            plist_get_uid_val(item, &index);
            list.push_back(KeyedArchive::Uid{index});
        }
        return list;
    }
    default: return KeyedArchive::Unsupported{};
    }
}

// Returns a new node that the caller must hand to a parent or free. The null result for
// `Unsupported` tells `finish` to leave the key out.
plist_t nodeOf(const KeyedArchive::Field& field) {
    struct Visitor {
        plist_t operator()(KeyedArchive::Uid uid) const { return plist_new_uid(uid.index); }
        plist_t operator()(std::int64_t value) const { return plist_new_uint(static_cast<std::uint64_t>(value)); }
        plist_t operator()(double value) const { return plist_new_real(value); }
        plist_t operator()(bool value) const { return plist_new_bool(value ? 1 : 0); }
        plist_t operator()(const std::string& value) const { return plist_new_string(writableText(value).c_str()); }
        plist_t operator()(const KeyedArchive::UidList& list) const {
            plist_t array = plist_new_array();
            for (KeyedArchive::Uid uid : list) plist_array_append_item(array, plist_new_uid(uid.index));
            return array;
        }
        plist_t operator()(const KeyedArchive::Unsupported&) const { return nullptr; }
    };
    return std::visit(Visitor{}, field);
}

} // namespace

// With kind `damaged` and detail "NS.objects is missing" the message is "The keyed archive is
// damaged (NS.objects is missing)."; an empty detail gives "The keyed archive is damaged."
KeyedArchive::DecodingError::DecodingError(Kind kind, const std::string& detail)
    : std::runtime_error(std::string(descriptionOf(kind)) + (detail.empty() ? "." : " (" + detail + ").")), kind_(kind) {}

// MARK: - Writer

KeyedArchive::Writer::Writer() {
    // This has to be the first entry, because a default `Uid` has index 0 and means null.
    entries_.emplace_back(std::monostate{});  // "$null"
}

// Entries are only appended or filled in place, never removed, so a UID stays right while the
// vector grows. The first reservation in a new writer gives 1.
KeyedArchive::Uid KeyedArchive::Writer::reserve() {
    entries_.emplace_back(Pending{});
    return Uid{entries_.size() - 1};
}

KeyedArchive::Writer::Object KeyedArchive::Writer::object(const std::vector<std::string>& classChain) {
    assert(!classChain.empty());
    const std::string& name = classChain.front();
    // Records are found by the first name alone. Every call for a class must therefore pass the
    // same chain, since the chain of the first call is the one written.
    auto found = classRecords_.find(name);
    Uid record;
    if (found != classRecords_.end()) {
        record = found->second;
    } else {
        entries_.emplace_back(ClassRecord{name, classChain});
        record = Uid{entries_.size() - 1};
        classRecords_.emplace(name, record);
    }
    return Object(record);
}

// `object` has already made the class record by now, so a new class gets a smaller UID than its
// first object: in a new writer the record is 1 and the object 2. `array` reserves first and gets
// the reverse order.
KeyedArchive::Uid KeyedArchive::Writer::add(Object object) {
    const Uid uid = reserve();
    place(uid, std::move(object));
    return uid;
}

void KeyedArchive::Writer::place(Uid reserved, Object object) {
    // A reservation is filled once: the assignment below replaces `Pending`, so a second `place`
    // for the same UID fails this assertion.
    assert(reserved.index < entries_.size() && std::holds_alternative<Pending>(entries_[reserved.index]));
    entries_[reserved.index] = Keyed{object.classRecord_, std::move(object.fields_)};
}

KeyedArchive::Uid KeyedArchive::Writer::string(std::string_view text) {
    // The transparent comparator of the map allows a lookup by `string_view` without making a
    // string. Sharing goes by the text as given, before `writableText` replaces anything.
    if (auto found = strings_.find(text); found != strings_.end()) return found->second;
    entries_.emplace_back(std::string(text));
    const Uid uid{entries_.size() - 1};
    strings_.emplace(std::string(text), uid);
    return uid;
}

// Numbers and booleans are not shared as strings are: adding 5 twice gives two entries with two
// UIDs.
KeyedArchive::Uid KeyedArchive::Writer::integer(std::int64_t value) {
    entries_.emplace_back(value);
    return Uid{entries_.size() - 1};
}

KeyedArchive::Uid KeyedArchive::Writer::real(double value) {
    entries_.emplace_back(value);
    return Uid{entries_.size() - 1};
}

KeyedArchive::Uid KeyedArchive::Writer::boolean(bool value) {
    entries_.emplace_back(value);
    return Uid{entries_.size() - 1};
}

KeyedArchive::Uid KeyedArchive::Writer::array(const UidList& items) {
    const Uid uid = reserve();
    placeArray(uid, items);
    return uid;
}

void KeyedArchive::Writer::placeArray(Uid reserved, const UidList& items) {
    // `this->` is needed because the variable being declared already hides the method of the same
    // name.
    Object object = this->object({"NSArray", "NSObject"});
    object.set("NS.objects", items);
    place(reserved, std::move(object));
}

std::vector<std::uint8_t> KeyedArchive::Writer::finish(Uid root) const {
    assert(root.index < entries_.size());
    // Only the top dictionary has an owner here. Every other node passes to its parent when it is
    // set or appended, and is freed with it.
    PlistPtr top(plist_new_dict());
    plist_dict_set_item(top.get(), "$version", plist_new_uint(archiveVersion));
    plist_dict_set_item(top.get(), "$archiver", plist_new_string(archiverName));
    plist_t rootDict = plist_new_dict();
    plist_dict_set_item(rootDict, "root", plist_new_uid(root.index));
    plist_dict_set_item(top.get(), "$top", rootDict);

    plist_t objects = plist_new_array();
    // The position in "$objects" is the UID, so each entry must append exactly one node, in order.
    // Dropping one would shift every later reference.
    for (const Entry& entry : entries_) {
        plist_t node = nullptr;
        if (std::holds_alternative<Pending>(entry)) {
            // In builds without assertions the placeholder still fills the position, so the UIDs
            // after it keep their meaning.
            assert(false && "reserved archive entry never placed");
            node = plist_new_string("$null");
        } else if (std::holds_alternative<std::monostate>(entry)) {
            node = plist_new_string("$null");
        } else if (const auto* text = std::get_if<std::string>(&entry)) {
            node = plist_new_string(writableText(*text).c_str());
        } else if (const auto* integer = std::get_if<std::int64_t>(&entry)) {
            node = plist_new_uint(static_cast<std::uint64_t>(*integer));
        } else if (const auto* real = std::get_if<double>(&entry)) {
            node = plist_new_real(*real);
        } else if (const auto* boolean = std::get_if<bool>(&entry)) {
            node = plist_new_bool(*boolean ? 1 : 0);
        } else if (const auto* record = std::get_if<ClassRecord>(&entry)) {
            node = plist_new_dict();
            plist_t classes = plist_new_array();
            for (const std::string& name : record->chain) plist_array_append_item(classes, plist_new_string(name.c_str()));
            plist_dict_set_item(node, "$classes", classes);
            plist_dict_set_item(node, "$classname", plist_new_string(record->name.c_str()));
        } else {
            const auto& keyed = std::get<Keyed>(entry);
            node = plist_new_dict();
            for (const auto& [key, field] : keyed.fields) {
                if (plist_t value = nodeOf(field)) plist_dict_set_item(node, key.c_str(), value);
            }
            // Set after the fields, so that a field the caller happened to name "$class" is
            // replaced by the real class reference.
            plist_dict_set_item(node, "$class", plist_new_uid(keyed.classRecord.index));
        }
        plist_array_append_item(objects, node);
    }
    plist_dict_set_item(top.get(), "$objects", objects);

    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(top.get(), &bytes, &length);
    // The bytes are copied because libplist owns its buffer and needs its own function to free it.
    // If it produces no output, the null pointer and zero length give an empty vector.
    std::vector<std::uint8_t> result(reinterpret_cast<std::uint8_t*>(bytes), reinterpret_cast<std::uint8_t*>(bytes) + length);
    plist_to_bin_free(bytes);
    return result;
}

// MARK: - Reader

KeyedArchive::Reader::Reader(std::span<const std::uint8_t> bytes) : plist_(nullptr, [](void* node) { plist_free(static_cast<plist_t>(node)); }) {
    using Kind = DecodingError::Kind;
    // libplist takes a 32-bit length, so the size is compared before the casts: 4294967306 bytes
    // would otherwise be seen as 10.
    if (bytes.size() < 8 || bytes.size() > std::numeric_limits<std::uint32_t>::max()
        || !plist_is_binary(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size())))
        throw DecodingError(Kind::notAnArchive, "not a binary property list");

    plist_t parsed = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &parsed);
    // The member takes the tree before anything is checked, so each throw below still frees it:
    // members already built are destroyed when a constructor throws.
    plist_.reset(parsed);
    if (!parsed) throw DecodingError(Kind::notAnArchive, "unreadable binary property list");
    if (plist_get_node_type(parsed) != PLIST_DICT) throw DecodingError(Kind::notAnArchive, "top level is not a dictionary");

    plist_t archiver = plist_dict_get_item(parsed, "$archiver");
    if (!archiver || plist_get_node_type(archiver) != PLIST_STRING || stringOf(archiver) != archiverName)
        throw DecodingError(Kind::notAnArchive, "$archiver");
    plist_t version = plist_dict_get_item(parsed, "$version");
    // A version that is missing or not an integer leaves 0 here, which fails the comparison below
    // like any wrong number.
    std::uint64_t versionValue = 0;
    if (version && plist_get_node_type(version) == PLIST_UINT) plist_get_uint_val(version, &versionValue);
    if (versionValue != archiveVersion) throw DecodingError(Kind::notAnArchive, "$version");

    plist_t objects = plist_dict_get_item(parsed, "$objects");
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || plist_array_get_size(objects) == 0)
        throw DecodingError(Kind::notAnArchive, "$objects");
    // The entry loop starts at 1 and records null for index 0 without looking at it, so the first
    // item has to be proven to be "$null" here.
    plist_t first = plist_array_get_item(objects, 0);
    if (!first || plist_get_node_type(first) != PLIST_STRING || stringOf(first) != "$null")
        throw DecodingError(Kind::notAnArchive, "$objects does not begin with $null");

    const std::uint32_t count = plist_array_get_size(objects);
    entries_.reserve(count);
    entries_.emplace_back(std::monostate{});
    // Each pass must append exactly one entry, also for values it can't use, so that `entries_[i]`
    // stays the item that UID `i` names. Bad entries become `Unsupported` and cause an error only
    // when something asks for them.
    for (std::uint32_t i = 1; i < count; ++i) {
        plist_t node = plist_array_get_item(objects, i);
        // A null node is treated as `PLIST_NONE` and so reaches the default case.
        switch (node ? plist_get_node_type(node) : PLIST_NONE) {
        case PLIST_STRING: {
            auto text = cleanStringOf(node);
            if (text) entries_.emplace_back(std::move(*text));
            else entries_.emplace_back(Unsupported{});
            break;
        }
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            entries_.emplace_back(static_cast<std::int64_t>(value));
            break;
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            entries_.emplace_back(value);
            break;
        }
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            entries_.emplace_back(value != 0);
            break;
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* data = plist_get_data_ptr(node, &length);
            Data value;
            if (data) value.bytes.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
            entries_.emplace_back(std::move(value));
            break;
        }
        case PLIST_DICT: {
            // "$classname" is looked for first, so a dictionary that has both this key and
            // "$class" is taken as a class record.
            if (plist_t name = plist_dict_get_item(node, "$classname")) {
                plist_t chain = plist_dict_get_item(node, "$classes");
                bool valid = plist_get_node_type(name) == PLIST_STRING && chain && plist_get_node_type(chain) == PLIST_ARRAY;
                ClassRecord record;
                if (valid) {
                    record.name = stringOf(name);
                    valid = isCleanText(record.name);
                    const std::uint32_t length = plist_array_get_size(chain);
                    for (std::uint32_t j = 0; j < length && valid; ++j) {
                        plist_t item = plist_array_get_item(chain, j);
                        valid = item && plist_get_node_type(item) == PLIST_STRING;
                        if (valid) record.chain.push_back(stringOf(item));
                        // `back()` is reached only when the item was just appended; the short
                        // circuit keeps it from being called on an empty chain. An empty
                        // "$classes" array leaves `valid` true and gives an empty chain.
                        valid = valid && isCleanText(record.chain.back());
                    }
                }
                if (valid) entries_.emplace_back(std::move(record));
                else entries_.emplace_back(Unsupported{});
                break;
            }
            plist_t classRef = plist_dict_get_item(node, "$class");
            if (!classRef || plist_get_node_type(classRef) != PLIST_UID) {
                entries_.emplace_back(Unsupported{});
                break;
            }
            std::uint64_t classIndex = 0;
            plist_get_uid_val(classRef, &classIndex);
            // The class index is not checked yet, because the record may stand later in
            // "$objects"; `object` checks it once all entries exist. The node is borrowed from
            // `plist_`.
            entries_.emplace_back(Keyed{Uid{classIndex}, node});
            break;
        }
        default: entries_.emplace_back(Unsupported{}); break;
        }
    }

    plist_t topRefs = plist_dict_get_item(parsed, "$top");
    plist_t rootRef = topRefs && plist_get_node_type(topRefs) == PLIST_DICT ? plist_dict_get_item(topRefs, "root") : nullptr;
    if (!rootRef || plist_get_node_type(rootRef) != PLIST_UID) throw DecodingError(Kind::notAnArchive, "$top has no root");
    plist_get_uid_val(rootRef, &root_.index);
    // With three entries the valid indices are 0 to 2. A root of 0 passes, so callers must be
    // ready for a null root.
    if (root_.index >= entries_.size()) throw DecodingError(Kind::damaged, "root reference out of range");
}

KeyedArchive::Reader::~Reader() = default;

// All lookups by UID come through here, which makes this the one range check for references found
// inside the archive.
const KeyedArchive::Reader::Entry& KeyedArchive::Reader::entry(Uid uid) const {
    if (uid.index >= entries_.size()) throw DecodingError(DecodingError::Kind::damaged, "reference out of range");
    return entries_[uid.index];
}

KeyedArchive::Reader::EntryKind KeyedArchive::Reader::kindOf(Uid uid) const {
    // The numbers are the positions of the alternatives in `Reader::Entry`, for example 5 for
    // `Data`. Reordering or inserting an alternative means changing this switch too;
    // `Unsupported`, at 8, falls to the default.
    switch (entry(uid).index()) {
    case 0: return EntryKind::null;
    case 1: return EntryKind::string;
    case 2: return EntryKind::integer;
    case 3: return EntryKind::real;
    case 4: return EntryKind::boolean;
    case 5: return EntryKind::data;
    case 6: return EntryKind::keyedObject;
    case 7: return EntryKind::classRecord;
    default: return EntryKind::unsupported;
    }
}

// The reference stays valid as long as the reader, since `entries_` doesn't change after
// construction. Only plain strings are accepted; `decodeString` also takes string objects.
const std::string& KeyedArchive::Reader::string(Uid uid) const {
    if (const auto* value = std::get_if<std::string>(&entry(uid))) return *value;
    throw DecodingError(DecodingError::Kind::damaged, "expected a string");
}

std::int64_t KeyedArchive::Reader::integer(Uid uid) const {
    if (const auto* value = std::get_if<std::int64_t>(&entry(uid))) return *value;
    throw DecodingError(DecodingError::Kind::damaged, "expected an integer");
}

// An integer entry is refused here, unlike in `Object::real`, which converts one.
double KeyedArchive::Reader::real(Uid uid) const {
    if (const auto* value = std::get_if<double>(&entry(uid))) return *value;
    throw DecodingError(DecodingError::Kind::damaged, "expected a real number");
}

bool KeyedArchive::Reader::boolean(Uid uid) const {
    if (const auto* value = std::get_if<bool>(&entry(uid))) return *value;
    throw DecodingError(DecodingError::Kind::damaged, "expected a boolean");
}

KeyedArchive::Reader::Object KeyedArchive::Reader::object(Uid uid) const {
    const auto* keyed = std::get_if<Keyed>(&entry(uid));
    if (!keyed) throw DecodingError(DecodingError::Kind::damaged, "expected an object");
    // The class reference may name any kind of entry, or none, so it is looked up and its type
    // tested before the view is filled.
    const auto* record = std::get_if<ClassRecord>(&entry(keyed->classRecord));
    if (!record) throw DecodingError(DecodingError::Kind::damaged, "object without a valid class record");
    Object object;
    object.className_ = &record->name;
    object.classChain_ = &record->chain;
    object.dictionary_ = keyed->dictionary;
    return object;
}

std::string KeyedArchive::Reader::decodeString(Uid uid) {
    // Taken before the kind is known, so plain strings count towards `maximumVisits` as well.
    Visit visit(*this, uid);
    switch (kindOf(uid)) {
    case EntryKind::string: return string(uid);
    case EntryKind::keyedObject: break;
    default: throw DecodingError(DecodingError::Kind::damaged, "expected a string");
    }
    const Object object = this->object(uid);
    if (object.className() != "NSString" && object.className() != "NSMutableString")
        throw DecodingError(DecodingError::Kind::unsupportedClass, object.className());
    // The text may stand in the object itself or be a reference. Any other type, or a missing key,
    // ends as `damaged` in `requiredUid` below.
    if (const auto field = object.field("NS.string"); field && std::holds_alternative<std::string>(*field))
        return std::get<std::string>(*field);
    const Uid text = object.requiredUid("NS.string");
    // With the outer visit still open, an "NS.string" that points back at its own object is
    // reported as a cycle. `string` then takes only a plain entry, so one string object can't wrap
    // another.
    Visit inner(*this, text);
    return string(text);
}

// Opens no `Visit` and doesn't check the items: each reference is checked when it is looked up,
// and may be null.
KeyedArchive::UidList KeyedArchive::Reader::arrayItems(Uid uid) const {
    if (kindOf(uid) != EntryKind::keyedObject) throw DecodingError(DecodingError::Kind::damaged, "expected an array");
    const Object object = this->object(uid);
    if (object.className() != "NSArray" && object.className() != "NSMutableArray")
        throw DecodingError(DecodingError::Kind::unsupportedClass, object.className());
    auto items = object.uidList("NS.objects");
    if (!items) throw DecodingError(DecodingError::Kind::damaged, "NS.objects is missing");
    return std::move(*items);
}

// MARK: - Visit

KeyedArchive::Reader::Visit::Visit(Reader& reader, Uid uid) : reader_(reader), uid_(uid) {
    using Kind = DecodingError::Kind;
    // The total never goes down, so an object reached by several paths counts each time. If 17
    // arrays each list the next one twice and each is visited, that makes 1 + 2 + ... + 65536 =
    // 131071 visits, which passes the limit although no cycle exists and the depth is only 17.
    if (++reader.visits_ > maximumVisits) throw DecodingError(Kind::tooLarge, "more than " + std::to_string(maximumVisits) + " objects");
    // With 200 visits open, the next one throws.
    if (reader.decoding_.size() >= maximumDepth) throw DecodingError(Kind::tooDeep, "deeper than " + std::to_string(maximumDepth) + " objects");
    // Null is left out of the cycle test because it holds no references. The search is linear, but
    // the depth check above keeps the list within `maximumDepth`.
    if (!uid.isNull() && std::find(reader.decoding_.begin(), reader.decoding_.end(), uid) != reader.decoding_.end())
        throw DecodingError(Kind::tooDeep, "an object contains itself");
    // Comes after every check: when a constructor throws, its destructor doesn't run, so an entry
    // pushed earlier would stay on the list.
    reader.decoding_.push_back(uid);
}

// Visits must end in the reverse of the order they began, which scoped variables ensure. `visits_`
// is left alone because it measures the whole decoding.
KeyedArchive::Reader::Visit::~Visit() {
    assert(!reader_.decoding_.empty() && reader_.decoding_.back() == uid_);
    reader_.decoding_.pop_back();
}

// MARK: - Object

bool KeyedArchive::Reader::Object::isKindOf(std::string_view name) const {
    // The class's own name is compared separately, as the chain in an archive may be empty or
    // leave it out.
    return std::find(classChain_->begin(), classChain_->end(), name) != classChain_->end() || *className_ == name;
}

std::optional<KeyedArchive::Field> KeyedArchive::Reader::Object::field(std::string_view key) const {
    if (key == "$class") return std::nullopt;  // the class record is not a field
    // libplist needs a terminated key, which a `string_view` doesn't promise, hence the temporary
    // string. The value is converted anew on each call, so keep the result when it is needed more
    // than once.
    plist_t value = plist_dict_get_item(static_cast<plist_t>(dictionary_), std::string(key).c_str());
    if (!value) return std::nullopt;
    return fieldOf(value);
}

namespace {

// Keeps a missing key (nothing) apart from a value of the wrong type (`damaged`). The type must
// match exactly, so accepting integers as booleans or reals is left to the callers.
template <typename T>
std::optional<T> fieldValue(const std::optional<KeyedArchive::Field>& field, std::string_view key, const char* expected) {
    if (!field) return std::nullopt;
    if (const auto* value = std::get_if<T>(&*field)) return *value;
    throw KeyedArchive::DecodingError(KeyedArchive::DecodingError::Kind::damaged, std::string(key) + " is not " + expected);
}

} // namespace

std::optional<KeyedArchive::Uid> KeyedArchive::Reader::Object::uid(std::string_view key) const {
    return fieldValue<Uid>(field(key), key, "a reference");
}

std::optional<std::int64_t> KeyedArchive::Reader::Object::integer(std::string_view key) const {
    return fieldValue<std::int64_t>(field(key), key, "an integer");
}

std::optional<bool> KeyedArchive::Reader::Object::boolean(std::string_view key) const {
    // Read once and used for both tests, so the field isn't converted twice. Integers other than 0
    // and 1 are accepted as well: 2 gives true.
    const auto found = field(key);
    if (found) {
        // Booleans written as integers 0 and 1 read the same.
        if (const auto* value = std::get_if<std::int64_t>(&*found)) return *value != 0;
    }
    return fieldValue<bool>(found, key, "a boolean");
}

std::optional<double> KeyedArchive::Reader::Object::real(std::string_view key) const {
    const auto found = field(key);
    if (found) {
        // An integer 3 gives 3.0. Beyond 2^53 the conversion can round: 9007199254740993 becomes
        // 9007199254740992.
        if (const auto* value = std::get_if<std::int64_t>(&*found)) return static_cast<double>(*value);
    }
    return fieldValue<double>(found, key, "a number");
}

std::optional<KeyedArchive::UidList> KeyedArchive::Reader::Object::uidList(std::string_view key) const {
    return fieldValue<UidList>(field(key), key, "a list of references");
}

// A reference under the key throws `damaged` instead of being followed. Where either form may
// occur, look at `field` first, as `decodeString` does.
std::optional<std::string> KeyedArchive::Reader::Object::inlineString(std::string_view key) const {
    return fieldValue<std::string>(field(key), key, "a string");
}

KeyedArchive::Uid KeyedArchive::Reader::Object::requiredUid(std::string_view key) const {
    // This tests for presence, not value: a stored reference to "$null" is returned, so callers
    // that need an object must check `isNull`.
    if (auto value = uid(key)) return *value;
    throw DecodingError(DecodingError::Kind::damaged, std::string(key) + " is missing");
}

std::int64_t KeyedArchive::Reader::Object::requiredInteger(std::string_view key) const {
    // A stored 0 is returned like any other number. A value of another type has already thrown
    // inside `integer`, so the message below means the key is absent.
    if (auto value = integer(key)) return *value;
    throw DecodingError(DecodingError::Kind::damaged, std::string(key) + " is missing");
}

} // namespace Quorvel
