#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace CoreTolvan {
class Charset;
}

namespace Quorvel {

// Why a document or one of its values could not be read, and where: the keys and array positions
// leading to the failing value. The one error type of every JSON reader of the application
// (sessions, HAR files, rule contents and records).
class DecodingError : public std::exception {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
    // A key of an object, or a position in an array.
    using CodingKey = std::variant<std::string, std::size_t>;

    DecodingError(Kind kind, std::vector<CodingKey> codingPath, std::string description);

    Kind kind() const { return kind_; }
    const std::vector<CodingKey>& codingPath() const { return codingPath_; }
    const std::string& description() const { return description_; }
    // "flows[0].request.message.headers[2].value"; empty at the top level.
    std::string codingPathString() const;
    // The description, then the path when there is one.
    const char* what() const noexcept override { return what_.c_str(); }

    static std::string_view kindName(Kind kind);

private:
    Kind kind_;
    std::vector<CodingKey> codingPath_;
    std::string description_;
    std::string what_;
};

// One value of a parsed document, with the path that led to it. Readers walk a document through
// it and fail with the platform decoder's rules: a missing key and null are both absent for
// optional(), a required key must be present and not null, types must match exactly, integers
// must be integral and in range, codes match case-sensitively. A reader refers to the document:
// keep the document alive while its readers are used.
class JSONValueReader {
public:
    explicit JSONValueReader(const nlohmann::json& root) : value_(&root) {}
    // A value read apart from the document it sits in, at `path` there (keys must outlive the
    // reader), so that its failures name the same path as in the whole document.
    using PathKey = std::variant<std::string_view, std::size_t>;
    static JSONValueReader at(const nlohmann::json& value, std::span<const PathKey> path);

    const nlohmann::json& json() const { return *value_; }
    bool isNull() const { return value_->is_null(); }
    std::vector<DecodingError::CodingKey> codingPath() const;

    // Object members.
    JSONValueReader required(std::string_view key) const;
    std::optional<JSONValueReader> optional(std::string_view key) const;
    // Every member of an object, in the document's order of keys as parsed.
    std::vector<std::pair<std::string_view, JSONValueReader>> members() const;

    // Array elements; fails with typeMismatch when the value is not an array.
    std::vector<JSONValueReader> elements() const;

    // Whether the value is a string, also one read as its bytes (isDecodedBase64).
    bool isString() const;
    std::string string() const;
    bool boolean() const;
    double number() const; // any finite JSON number
    std::int64_t int64(std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                       std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;
    std::uint64_t uint64(std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
    template <std::integral T> T integer() const {
        if constexpr (std::is_unsigned_v<T>) {
            return static_cast<T>(uint64(std::numeric_limits<T>::max()));
        } else {
            return static_cast<T>(int64(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        }
    }
    // Bytes written as strict standard Base64. Those of a value the stream reader decoded as it
    // read it are handed over, not copied, and only once: the element it was read into is the
    // reader's own and let go after (JSONStreamRead::element).
    std::vector<std::uint8_t> data() const;

    // A string of strict Base64 read as the bytes it stands for, in the place of that string
    // (JSONStreamRead::bytesInPlace).
    static nlohmann::json decodedBase64(std::vector<std::uint8_t> bytes);
    bool isDecodedBase64() const;

    // A code from a fixed list, matched exactly. An unknown string fails with dataCorrupted and
    // "Cannot initialize TYPE from invalid String value TEXT".
    template <typename Code, std::size_t N>
    Code code(std::string_view typeName, const std::pair<std::string_view, Code> (&table)[N]) const {
        const std::string text = string();
        for (const auto& [name, value] : table) {
            if (name == text) return value;
        }
        failInvalidCode(typeName, text);
    }

    [[noreturn]] void fail(DecodingError::Kind kind, std::string description) const;
    [[noreturn]] void failTypeMismatch(std::string_view expected) const;
    [[noreturn]] void failInvalidCode(std::string_view typeName, std::string_view text) const;

private:
    // One step of the path; keys point into the document, which outlives its readers.
    struct PathNode {
        std::shared_ptr<const PathNode> parent;
        std::variant<std::string_view, std::size_t> key;
    };

    JSONValueReader(const nlohmann::json& value, std::shared_ptr<const PathNode> path)
        : value_(&value), path_(std::move(path)) {}
    JSONValueReader child(const nlohmann::json& value, std::variant<std::string_view, std::size_t> key) const;

    const nlohmann::json* value_; // not owned
    std::shared_ptr<const PathNode> path_;
};

// The text of a code in a table that JSONValueReader::code reads back; empty for a value the
// table lacks.
template <typename Code, std::size_t N>
std::string_view codeText(const std::pair<std::string_view, Code> (&table)[N], Code value) {
    for (const auto& [name, entry] : table) {
        if (entry == value) return name;
    }
    return {};
}

// Parses a whole document. Text that is not JSON, or that nests arrays and objects deeper than
// maxDepth, fails with dataCorrupted at the top level.
nlohmann::json parseJSONDocument(std::string_view text, std::size_t maxDepth = 512);
// Those two failures, for any reader that must fail as parseJSONDocument does.
[[noreturn]] void failNotJSONDocument();
[[noreturn]] void failJSONDocumentTooDeep();
inline nlohmann::json parseJSONDocument(std::span<const std::uint8_t> bytes, std::size_t maxDepth = 512) {
    return parseJSONDocument(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), maxDepth);
}

// Long strings of a document written piece by piece as the document is dumped, never held whole
// (a body's Base64 or text): the document holds a stand-in for each, and dumpJSONDocument with
// these writes the string where its stand-in stands, a piece at a time. The bytes a string is
// made from are the caller's and must outlive the dump. Shorter strings are put in the document
// as they are, so that documents of small values are dumped as any other.
class JSONPieceStrings {
public:
    enum class Form {
        base64, // the bytes in standard Base64
        text,   // the bytes as UTF-8 text, ill-formed sequences written as U+FFFD
        latin1, // the bytes read as ISO Latin-1, a character each
        charset, // the bytes read in a charset, which must read them all
    };

    // The string of `bytes` in `form` (`charset` for Form::charset): the string itself when
    // short, else a stand-in.
    nlohmann::json add(std::string_view bytes, Form form, const CoreTolvan::Charset* charset = nullptr);
    nlohmann::json add(std::span<const std::uint8_t> bytes, Form form) {
        return add(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), form);
    }
    bool empty() const { return strings_.empty(); }

    // The string `form` makes of `bytes`, whole: what the pieces add up to.
    static std::string make(std::string_view bytes, Form form, const CoreTolvan::Charset* charset = nullptr);
    // Writes the string a stand-in stands for, quotes included.
    void write(const nlohmann::json& standIn, const std::function<void(std::string_view)>& out) const;

    // Strings up to this many bytes go into the document whole.
    static constexpr std::size_t wholeUpTo = 64 * 1024;

private:
    struct Entry {
        std::string_view bytes;
        Form form;
        const CoreTolvan::Charset* charset;
    };
    std::vector<Entry> strings_;
};

// Compact JSON text. Texts from the wire may hold ill-formed UTF-8: those bytes are written as
// U+FFFD instead of failing the whole document.
std::string dumpJSONDocument(const nlohmann::json& value);
// The same text handed to `out` in pieces of a few kilobytes as it is made, so that a large
// value is never held a second time as one string.
void dumpJSONDocument(const nlohmann::json& value, const std::function<void(std::string_view)>& out);
// The same for a document holding stand-ins of `strings`, each written where it stands.
void dumpJSONDocument(const nlohmann::json& value, const JSONPieceStrings& strings,
                      const std::function<void(std::string_view)>& out);

} // namespace Quorvel
