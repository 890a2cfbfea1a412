#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Quorvel {

// The platform keyed archiver's binary property-list form: a dictionary with "$archiver"
// "NSKeyedArchiver", "$version" 100000, "$top" {"root": UID} and "$objects", a flat list whose
// first entry is "$null". Objects refer to each other by UID (an index into "$objects"); a keyed
// object is a dictionary whose "$class" points at a class record ("$classname" and the chain of
// class names in "$classes"). Strings and numbers stand in "$objects" as plain values.
//
// Archives come from files, so reading trusts nothing: every reference, type and class is
// checked, and cycles, deep nesting and runaway sharing end in a `DecodingError`.
class KeyedArchive {
public:
    // A reference to an entry of "$objects"; 0 is "$null".
    struct Uid {
        std::uint64_t index = 0;
        bool isNull() const { return index == 0; }
        auto operator<=>(const Uid&) const = default;
    };

    // Why an archive cannot be read. The descriptions are fixed English texts; `detail` names
    // the offending key or class.
    class DecodingError : public std::runtime_error {
    public:
        enum class Kind {
            notAnArchive,      // not a binary property list, or not in the keyed archiver's form
            damaged,           // a reference, type or required key is wrong
            unsupportedClass,  // an object of a class this program does not decode
            unsupportedValue,  // a known class holding a value this program does not support
            tooDeep,           // objects nest deeper than `maximumDepth`, or refer to themselves
            tooLarge,          // decoding would visit more than `maximumVisits` objects
        };
        DecodingError(Kind kind, const std::string& detail);
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // How far decoding follows references before it gives up. A saved predicate is a few levels
    // deep; these bounds only stop hostile files.
    static constexpr std::size_t maximumDepth = 200;
    static constexpr std::size_t maximumVisits = 100000;

    // A value stored under a key of a keyed object: a reference, or a scalar the archiver
    // writes in place (encodeInteger:, encodeBool:, encodeDouble:). `UidList` is the plain
    // array of references that collections keep under "NS.objects".
    using UidList = std::vector<Uid>;
    struct Unsupported {};  // a value of another shape; an error only when asked for
    using Field = std::variant<Uid, std::int64_t, double, bool, std::string, UidList, Unsupported>;

    class Writer;
    class Reader;
};

// Builds one archive. Objects may be reserved first and filled later, so that a parent gets a
// smaller UID than its children, as the platform's archiver numbers them.
class KeyedArchive::Writer {
public:
    // The fields of one keyed object, its "$class" included.
    class Object {
    public:
        void set(std::string key, Field value) { fields_[std::move(key)] = std::move(value); }

    private:
        friend class Writer;
        explicit Object(Uid classRecord) : classRecord_(classRecord) {}
        Uid classRecord_;
        std::map<std::string, Field> fields_;
    };

    Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Uid reserve();
    // A new keyed object of the class whose chain (most derived first, ending in "NSObject")
    // is given; class records are shared between objects of one class.
    Object object(const std::vector<std::string>& classChain);
    Uid add(Object object);
    void place(Uid reserved, Object object);

    // Plain values in "$objects": NSString and NSNumber. Equal strings share one entry; text is
    // written as UTF-8 without NUL characters, ill-formed bytes and NULs becoming U+FFFD.
    Uid string(std::string_view text);
    Uid integer(std::int64_t value);
    Uid real(double value);
    Uid boolean(bool value);

    // An NSArray of the given references; `placeArray` fills a reserved UID with one.
    Uid array(const UidList& items);
    void placeArray(Uid reserved, const UidList& items);

    // The binary property list with `root` as "$top"'s "root". Every reserved UID must have been
    // placed.
    std::vector<std::uint8_t> finish(Uid root) const;

private:
    struct ClassRecord {
        std::string name;
        std::vector<std::string> chain;
    };
    struct Keyed {
        Uid classRecord;
        std::map<std::string, Field> fields;
    };
    struct Pending {};
    using Entry = std::variant<Pending, std::monostate, std::string, std::int64_t, double, bool, ClassRecord, Keyed>;

    std::vector<Entry> entries_;
    std::map<std::string, Uid, std::less<>> classRecords_;
    std::map<std::string, Uid, std::less<>> strings_;
};

// Reads one archive. The header and every entry of "$objects" are checked when the reader is
// made; decoding then walks the objects through `Visit`s, which bound depth and work.
class KeyedArchive::Reader {
public:
    // Throws `DecodingError` (kind `notAnArchive`) unless the bytes are a binary property list in
    // the keyed archiver's form with a valid root reference.
    explicit Reader(std::span<const std::uint8_t> bytes);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Uid root() const { return root_; }

    enum class EntryKind { null, string, integer, real, boolean, data, keyedObject, classRecord, unsupported };
    // The kind of the entry a UID names; throws `damaged` for a UID outside "$objects".
    EntryKind kindOf(Uid uid) const;

    // A keyed object's view while it is being decoded. Field accessors throw `damaged` when the
    // key holds a value of another type; the optional ones give nothing for a missing key.
    class Object {
    public:
        const std::string& className() const { return *className_; }
        const std::vector<std::string>& classChain() const { return *classChain_; }
        // Whether the class is `name` or derives from it.
        bool isKindOf(std::string_view name) const;

        bool has(std::string_view key) const { return field(key).has_value(); }
        // The raw value under the key, for keys whose type varies between archivers.
        std::optional<Field> field(std::string_view key) const;
        std::optional<Uid> uid(std::string_view key) const;
        std::optional<std::int64_t> integer(std::string_view key) const;
        std::optional<bool> boolean(std::string_view key) const;
        std::optional<double> real(std::string_view key) const;  // integers are accepted too
        std::optional<UidList> uidList(std::string_view key) const;
        // A string the archiver wrote in place (rare; most strings are references).
        std::optional<std::string> inlineString(std::string_view key) const;

        Uid requiredUid(std::string_view key) const;
        std::int64_t requiredInteger(std::string_view key) const;

    private:
        friend class Reader;
        const std::string* className_ = nullptr;
        const std::vector<std::string>* classChain_ = nullptr;
        void* dictionary_ = nullptr;  // the object's node in the reader's property list
    };

    // Marks one object as being decoded for as long as it lives. Throws `tooDeep` when the object
    // is already being decoded further up (a cycle) or the nesting passes `maximumDepth`, and
    // `tooLarge` when the whole decoding passes `maximumVisits`.
    class Visit {
    public:
        Visit(Reader& reader, Uid uid);
        ~Visit();
        Visit(const Visit&) = delete;
        Visit& operator=(const Visit&) = delete;

    private:
        Reader& reader_;
        Uid uid_;
    };

    // Values of entries; each throws `damaged` when the entry is of another kind.
    const std::string& string(Uid uid) const;
    std::int64_t integer(Uid uid) const;
    double real(Uid uid) const;
    bool boolean(Uid uid) const;
    // A keyed object whose class record is valid.
    Object object(Uid uid) const;

    // An NSString: a plain string, or an NSString or NSMutableString object with "NS.string".
    // Decoded under its own `Visit`; throws `unsupportedClass` for objects of other classes.
    std::string decodeString(Uid uid);
    // The references an NSArray or NSMutableArray holds. The caller holds a `Visit` of the array
    // while it decodes the items, so that nested collections count towards the depth.
    UidList arrayItems(Uid uid) const;

private:
    struct ClassRecord {
        std::string name;
        std::vector<std::string> chain;
    };
    struct Keyed {
        Uid classRecord;
        void* dictionary;  // owned by `plist_`
    };
    struct Data {
        std::vector<std::uint8_t> bytes;
    };
    using Entry = std::variant<std::monostate, std::string, std::int64_t, double, bool, Data, Keyed, ClassRecord, Unsupported>;

    const Entry& entry(Uid uid) const;

    // Fields are read from the property list when asked for, by name: libplist stops the program
    // on some malformed keys when a dictionary is iterated, never when a key is looked up.
    std::unique_ptr<void, void (*)(void*)> plist_;
    std::vector<Entry> entries_;
    Uid root_;
    std::vector<Uid> decoding_;  // the objects being decoded, outermost first
    std::size_t visits_ = 0;
};

} // namespace Quorvel
