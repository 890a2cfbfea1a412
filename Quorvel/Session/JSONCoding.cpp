/*
 * Reads values out of a parsed JSON tree with errors that name the place, and writes trees back as
 * compact JSON text, whole or in pieces. A JSONValueReader walks the tree: a child reader refers
 * to a value in the same tree and links to its parent's path node, so a failed conversion can be
 * thrown as a DecodingError with its full path. The tree must therefore outlive its readers.
 * Binary values, which JSON text cannot produce, carry two meanings in their subtype: a string
 * already decoded from Base64 when reading, an index into JSONPieceStrings when writing. Long
 * strings stay out of the tree until dumpJSONDocument converts them piece by piece at their place
 * in the output.
 */
#include "Quorvel/Session/JSONCoding.h"

#include "CoreTolvan/HTTP/Charset.h"
#include "CoreTolvan/HTTP/TextEncoding.h"
#include "CoreTolvan/Util/Base64.h"
#include "Quorvel/Core/FlowText.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Quorvel {

using Kind = DecodingError::Kind;

namespace {

// The subtypes of the binary values that stand for strings read as their bytes, before and after
// the bytes are handed over.
constexpr std::uint64_t decodedBase64Subtype = 0x6264;
constexpr std::uint64_t handedOverSubtype = 0x6265;

// A value whose bytes were handed over still counts as a string here. A second read thus reaches
// the logic_error in readBytes instead of being reported as a type mismatch in the document.
bool isReadAsBytes(const nlohmann::json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           (value.get_binary().subtype() == decodedBase64Subtype || value.get_binary().subtype() == handedOverSubtype);
}

// The bytes of a string read as bytes; a second reader finds them handed over, which no reader
// of a document does.
const std::vector<std::uint8_t>& readBytes(const nlohmann::json& value) {
    if (value.get_binary().subtype() == handedOverSubtype) throw std::logic_error("The bytes of a value were handed over.");
    return value.get_binary();
}

std::string jsonTypeName(const nlohmann::json& value) {
    // Tested before the switch, which would call such a value "binary data" although the document
    // held a string.
    if (isReadAsBytes(value)) return "a string";
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "a dictionary";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "binary data";
    }
}

std::string numberText(const nlohmann::json& value) {
    return value.dump();
}

} // namespace

DecodingError::DecodingError(Kind kind, std::vector<CodingKey> codingPath, std::string description)
    : kind_(kind), codingPath_(std::move(codingPath)), description_(std::move(description)) {
    // An empty description falls back to the kind's name, so the message is never blank for a
    // known kind.
    what_ = description_.empty() ? std::string(kindName(kind_)) : description_;
    // The path is built from the member codingPath_, since the parameter of nearly the same name
    // has been moved from by now.
    const std::string path = codingPathString();
    if (!path.empty()) what_ += " (at " + path + ")";
}

std::string_view DecodingError::kindName(Kind kind) {
    switch (kind) {
    case Kind::keyNotFound: return "Key not found";
    case Kind::valueNotFound: return "Value not found";
    case Kind::typeMismatch: return "Type mismatch";
    case Kind::dataCorrupted: return "The data is corrupted";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

// Names are joined by dots and indices put in brackets without one: the keys "log", "entries", 3,
// "request" give "log.entries[3].request". The root gives an empty string, which the constructor
// leaves out of the message.
std::string DecodingError::codingPathString() const {
    std::string out;
    for (const auto& key : codingPath_) {
        if (const auto* name = std::get_if<std::string>(&key)) {
            if (!out.empty()) out += '.';
            out += *name;
        } else {
            out += '[' + std::to_string(std::get<std::size_t>(key)) + ']';
        }
    }
    return out;
}

// The nodes link from the value up to the root, so the keys are gathered innermost first and
// turned round at the end. Names are copied into strings here because the nodes hold only views,
// and an error may outlive the document.
std::vector<DecodingError::CodingKey> JSONValueReader::codingPath() const {
    std::vector<DecodingError::CodingKey> path;
    for (const PathNode* node = path_.get(); node; node = node->parent.get()) {
        if (const auto* name = std::get_if<std::string_view>(&node->key)) {
            path.emplace_back(std::string(*name));
        } else {
            path.emplace_back(std::get<std::size_t>(node->key));
        }
    }
    return {path.rbegin(), path.rend()};
}

// Makes a reader for a value taken out of its document, so that its errors still show where it
// stood. The nodes hold names as views: the text behind them has to last as long as the reader and
// its children.
JSONValueReader JSONValueReader::at(const nlohmann::json& value, std::span<const PathKey> path) {
    std::shared_ptr<const PathNode> node;
    for (const auto& key : path) node = std::make_shared<const PathNode>(PathNode{std::move(node), key});
    return JSONValueReader(value, std::move(node));
}

JSONValueReader JSONValueReader::child(const nlohmann::json& value,
                                       std::variant<std::string_view, std::size_t> key) const {
    // Siblings share their parent's nodes through path_, so a new reader costs one node however
    // deep it is.
    return JSONValueReader(value, std::make_shared<const PathNode>(PathNode{path_, key}));
}

// Always throws. The conversions rely on this: they go on after a failed check as if it had held,
// for example by dereferencing an optional.
void JSONValueReader::fail(Kind kind, std::string description) const {
    throw DecodingError(kind, codingPath(), std::move(description));
}

void JSONValueReader::failTypeMismatch(std::string_view expected) const {
    fail(Kind::typeMismatch,
         "Expected to decode " + std::string(expected) + " but found " + jsonTypeName(*value_) + " instead.");
}

void JSONValueReader::failInvalidCode(std::string_view typeName, std::string_view text) const {
    fail(Kind::dataCorrupted,
         "Cannot initialize " + std::string(typeName) + " from invalid String value " + std::string(text));
}

JSONValueReader JSONValueReader::required(std::string_view key) const {
    if (!value_->is_object()) failTypeMismatch("Dictionary<String, Any>");
    // A missing key is reported at the path of the object, since there is no member to point to. A
    // null member is reported at its own path, as valueNotFound.
    const auto found = value_->find(key);
    if (found == value_->end()) {
        fail(Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\".");
    }
    // The path takes the key stored in the document, not the argument, whose text may be gone
    // before the reader is.
    JSONValueReader reader = child(*found, std::string_view(found.key()));
    if (found->is_null()) reader.fail(Kind::valueNotFound, "Expected a value but found null instead.");
    return reader;
}

std::optional<JSONValueReader> JSONValueReader::optional(std::string_view key) const {
    if (!value_->is_object()) failTypeMismatch("Dictionary<String, Any>");
    const auto found = value_->find(key);
    // A missing member and a null one read alike. A member of the wrong type does not: it fails
    // later, when the reader returned is asked for its value.
    if (found == value_->end() || found->is_null()) return std::nullopt;
    return child(*found, std::string_view(found.key()));
}

std::vector<std::pair<std::string_view, JSONValueReader>> JSONValueReader::members() const {
    if (!value_->is_object()) failTypeMismatch("Dictionary<String, Any>");
    std::vector<std::pair<std::string_view, JSONValueReader>> out;
    out.reserve(value_->size());
    for (auto it = value_->begin(); it != value_->end(); ++it) {
        // A view of the document's own key, so both the name and the path node stay valid while
        // the object is unchanged.
        const std::string_view name(it.key());
        out.emplace_back(name, child(it.value(), name));
    }
    return out;
}

std::vector<JSONValueReader> JSONValueReader::elements() const {
    if (!value_->is_array()) failTypeMismatch("Array<Any>");
    std::vector<JSONValueReader> out;
    out.reserve(value_->size());
    for (std::size_t i = 0; i < value_->size(); ++i) out.push_back(child((*value_)[i], i));
    return out;
}

bool JSONValueReader::isString() const {
    return value_->is_string() || isReadAsBytes(*value_);
}

std::string JSONValueReader::string() const {
    // Encoded anew on each call and leaves the bytes in place, so it may come before data() but
    // not after it: once the bytes are handed over, readBytes throws.
    if (isReadAsBytes(*value_)) return CoreTolvan::base64Encode(readBytes(*value_));
    if (!value_->is_string()) failTypeMismatch("String");
    return value_->get<std::string>();
}

bool JSONValueReader::boolean() const {
    if (!value_->is_boolean()) failTypeMismatch("Bool");
    return value_->get<bool>();
}

// Accepts integers too. One beyond 2^53 may be rounded to the nearest double: 9007199254740993
// reads as 9007199254740992.
double JSONValueReader::number() const {
    if (!value_->is_number()) failTypeMismatch("Double");
    return value_->get<double>();
}

// A value that is not a number is a type mismatch; a number with a fraction or outside min and
// max, both inclusive, is corrupted data.
std::int64_t JSONValueReader::int64(std::int64_t min, std::int64_t max) const {
    if (!value_->is_number()) failTypeMismatch("Int");
    std::int64_t result = 0;
    bool fits = false;
    // The library counts unsigned numbers as integers as well, so they are excluded here. Its
    // parser stores 5 as unsigned and -5 as signed: the first takes the next branch, the second
    // this one.
    if (value_->is_number_integer() && !value_->is_number_unsigned()) {
        result = value_->get<std::int64_t>();
        fits = true;
    } else if (value_->is_number_unsigned()) {
        const auto u = value_->get<std::uint64_t>();
        fits = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Above the signed maximum this result is meaningless, but fits is false then and it is
        // never returned.
        result = static_cast<std::int64_t>(u);
    } else {
        const double d = value_->get<double>();
        // 3.0 reads as 3; 3.5 and values outside the 64-bit range do not.
        fits = std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
        // Converted only after the range check, as casting a double outside the target's range is
        // undefined. The upper bound is exclusive because 2^63 itself is a double but not an
        // int64.
        if (fits) result = static_cast<std::int64_t>(d);
    }
    if (!fits || result < min || result > max) {
        fail(Kind::dataCorrupted, "Parsed JSON number <" + numberText(*value_) + "> does not fit.");
    }
    return result;
}

std::uint64_t JSONValueReader::uint64(std::uint64_t max) const {
    if (!value_->is_number()) failTypeMismatch("UInt");
    std::uint64_t result = 0;
    bool fits = false;
    if (value_->is_number_unsigned()) {
        result = value_->get<std::uint64_t>();
        fits = true;
    } else if (value_->is_number_integer()) {
        const auto i = value_->get<std::int64_t>();
        // Parsed text gives signed numbers only for a minus sign, but a tree built in code may
        // hold a non-negative one. -1 fails here before its cast, 18446744073709551615, could be
        // returned.
        fits = i >= 0;
        result = static_cast<std::uint64_t>(i);
    } else {
        const double d = value_->get<double>();
        // The bound is 2^64, exclusive: the largest uint64 has no exact double, and the nearest
        // one is already out of range.
        fits = std::isfinite(d) && std::trunc(d) == d && d >= 0 && d < 18446744073709551616.0;
        if (fits) result = static_cast<std::uint64_t>(d);
    }
    if (!fits || result > max) {
        fail(Kind::dataCorrupted, "Parsed JSON number <" + numberText(*value_) + "> does not fit.");
    }
    return result;
}

// Makes the value that stands in a tree for a Base64 string whose decoding is already done;
// isString() and jsonTypeName treat it as a string.
nlohmann::json JSONValueReader::decodedBase64(std::vector<std::uint8_t> bytes) {
    return nlohmann::json::binary(std::move(bytes), decodedBase64Subtype);
}

bool JSONValueReader::isDecodedBase64() const {
    return isReadAsBytes(*value_);
}

// Moves the bytes out when the value holds them decoded, so this works once per value, and any
// reader of the same value sees the change. A plain string is decoded afresh on each call and left
// as it was.
std::vector<std::uint8_t> JSONValueReader::data() const {
    if (isReadAsBytes(*value_)) {
        // Called only for its check: it throws if the bytes are already gone, where the move below
        // would quietly give an empty body.
        readBytes(*value_);
        // The value is the stream reader's element, made to be taken apart (see the header).
        auto& bytes = const_cast<nlohmann::json&>(*value_).get_binary();
        // The cast to the base vector moves the bytes alone and leaves the subtype, which the next
        // line changes to mark them as taken.
        std::vector<std::uint8_t> taken = std::move(static_cast<std::vector<std::uint8_t>&>(bytes));
        bytes.set_subtype(handedOverSubtype);
        return taken;
    }
    if (!value_->is_string()) failTypeMismatch("String");
    // Decoded from the document's own text: a body's Base64 is not copied first.
    auto bytes = CoreTolvan::base64DecodeStrict(value_->get_ref<const std::string&>());
    if (!bytes) fail(Kind::dataCorrupted, "Encountered Data is not valid Base64.");
    return std::move(*bytes);
}

void failNotJSONDocument() {
    throw DecodingError(Kind::dataCorrupted, {}, "The given data was not valid JSON.");
}

void failJSONDocumentTooDeep() {
    throw DecodingError(Kind::dataCorrupted, {}, "The given data was not valid JSON: nested too deeply.");
}

nlohmann::json parseJSONDocument(std::string_view text, std::size_t maxDepth) {
    // Checked on the text before any value is built, so a document nested too deeply is refused
    // with its own message and costs no tree.
    if (!FlowText::jsonNestingWithin(text, maxDepth)) failJSONDocumentTooDeep();
    // The last argument turns the parser's exceptions off: bad or empty text comes back as a
    // discarded value, which becomes a DecodingError like the other failures.
    auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) failNotJSONDocument();
    return parsed;
}

std::string dumpJSONDocument(const nlohmann::json& value) {
    // One line without spaces, with non-ASCII characters left as UTF-8. Bytes that are not valid
    // UTF-8 become U+FFFD; the library's default handler would throw on them.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Collects the serializer's characters and passes them on in pieces.
class ChunkedOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    // Keeps a reference to the function, which must outlive this object.
    explicit ChunkedOutput(const std::function<void(std::string_view)>& out) : out_(out) { buffer_.reserve(capacity); }

    void write_character(char c) override {
        buffer_.push_back(c);
        if (buffer_.size() >= capacity) flush();
    }
    void write_characters(const char* s, std::size_t length) override {
        // What is buffered goes out before a text that does not fit beside it, which keeps the
        // order: with 10000 bytes waiting and 8000 coming, the 10000 are passed on and the 8000
        // start a new buffer.
        if (buffer_.size() + length > capacity) flush();
        // A text this long skips the buffer. Nothing can be waiting at this point, as any buffered
        // byte would have made the sum exceed the capacity above.
        if (length >= capacity) {
            out_(std::string_view(s, length));
        } else {
            buffer_.append(s, length);
        }
    }
    void flush() {
        if (buffer_.empty()) return;
        // The receiver gets a view of the buffer, which is cleared right after, so it must use or
        // copy the characters during the call.
        out_(buffer_);
        buffer_.clear();
    }

private:
    static constexpr std::size_t capacity = 16 * 1024;
    const std::function<void(std::string_view)>& out_;
    std::string buffer_;
};

} // namespace

void dumpJSONDocument(const nlohmann::json& value, const std::function<void(std::string_view)>& out) {
    auto output = std::make_shared<ChunkedOutput>(out);
    // The same settings as the string version, so both give the same text. The serializer knows
    // nothing of the buffer, hence the flush at the end, without which the last characters would
    // be lost.
    nlohmann::detail::serializer<nlohmann::json> serializer(output, ' ', nlohmann::json::error_handler_t::replace);
    serializer.dump(value, false, false, 0);
    output->flush();
}

namespace {

// The byte at which a text may be cut so that either side escapes as the whole would: not inside
// a UTF-8 sequence. A cut before any byte that is not a continuation byte is one; so is a cut
// after three continuation bytes in a row, after which no sequence is still open.
std::size_t textCut(std::string_view text, std::size_t at) {
    // Reads text[at], so `at` must lie before the end. With "é" (C3 A9) and `at` on A9, the first
    // step meets a continuation byte, the second finds C3, and the cut falls before it.
    for (std::size_t back = 0; back < 4 && at - back > 0; ++back) {
        if ((static_cast<unsigned char>(text[at - back]) & 0xC0) != 0x80) return at - back;
    }
    return at;
}

// Whether the bytes go into a JSON string as they are.
bool isPlain(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are not plain even in good UTF-8: only the serializer checks the
        // sequences and replaces broken ones.
        if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

// The content of a JSON string holding `text`, without its quotes.
void writeEscaped(std::string_view text, const std::function<void(std::string_view)>& out) {
    if (isPlain(text)) {
        out(text);
        return;
    }
    const std::string quoted = dumpJSONDocument(nlohmann::json(std::string(text)));
    out(std::string_view(quoted).substr(1, quoted.size() - 2));
}

// 49152 bytes give exactly 65536 Base64 characters. A body of 100000 bytes is cut into 49152,
// 49152 and 1696, and only the last piece ends in "==".
constexpr std::size_t pieceSize = 48 * 1024; // a multiple of 3: Base64 pieces join without padding

} // namespace

// Short strings go into the tree as they are, and longer ones leave an empty binary value whose
// subtype is their index. Such a tree can be written only with the object that made it. `charset`
// must not be null for Form::charset; the other forms ignore it.
nlohmann::json JSONPieceStrings::add(std::string_view bytes, Form form, const CoreTolvan::Charset* charset) {
    if (bytes.size() <= wholeUpTo) return make(bytes, form, charset);
    strings_.push_back({bytes, form, charset});
    return nlohmann::json::binary({}, strings_.size() - 1);
}

std::string JSONPieceStrings::make(std::string_view bytes, Form form, const CoreTolvan::Charset* charset) {
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    switch (form) {
    case Form::base64: return CoreTolvan::base64Encode(data);
    case Form::text: return std::string(bytes);
    case Form::latin1: return CoreTolvan::decodeText(data, CoreTolvan::TextEncoding::isoLatin1).value_or("");
    case Form::charset: {
        std::string text;
        CoreTolvan::CharsetConverter decoder(*charset, CoreTolvan::CharsetConverter::Direction::decode);
        if (!decoder.add(bytes, true, text)) return {};
        return text;
    }
    }
    return {};
}

void JSONPieceStrings::write(const nlohmann::json& standIn, const std::function<void(std::string_view)>& out) const {
    const Entry& entry = strings_.at(static_cast<std::size_t>(standIn.get_binary().subtype()));
    const std::string_view bytes = entry.bytes;
    std::optional<CoreTolvan::CharsetConverter> decoder;
    // One decoder serves all pieces, because a character of several bytes may lie across a cut;
    // its second argument below tells it which piece is the last.
    if (entry.form == Form::charset) decoder.emplace(*entry.charset, CoreTolvan::CharsetConverter::Direction::decode);
    std::string text;
    out("\"");
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = std::min(bytes.size(), start + pieceSize);
        // Only text needs its cut moved. Base64 relies on the piece size, Latin-1 has one byte per
        // character, and a charset's decoder carries over what is incomplete.
        if (entry.form == Form::text && end < bytes.size()) end = textCut(bytes, end);
        const std::string_view piece = bytes.substr(start, end - start);
        if (entry.form == Form::base64) {
            out(make(piece, Form::base64));
        } else if (entry.form == Form::text) {
            writeEscaped(piece, out);
        } else if (decoder) {
            // The writer's caller made sure the charset reads every byte; nothing more is
            // written should it not.
            text.clear();
            if (decoder->add(piece, end == bytes.size(), text)) writeEscaped(text, out);
        } else {
            writeEscaped(make(piece, Form::latin1), out);
        }
        start = end;
    }
    out("\"");
}

namespace {

// Dumps a document with stand-ins of piece strings, as the serializer would dump it whole.
class PieceDump {
public:
    PieceDump(const JSONPieceStrings& strings, const std::function<void(std::string_view)>& out)
        : strings_(strings), out_(out), output_(std::make_shared<ChunkedOutput>(out)),
          serializer_(output_, ' ', nlohmann::json::error_handler_t::replace) {}

    void value(const nlohmann::json& value) {
        switch (value.type()) {
        case nlohmann::json::value_t::object: {
            output_->write_character('{');
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) output_->write_character(',');
                first = false;
                this->key(key);
                output_->write_character(':');
                this->value(member);
            }
            output_->write_character('}');
            break;
        }
        case nlohmann::json::value_t::array: {
            output_->write_character('[');
            bool first = true;
            for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
                if (!first) output_->write_character(',');
                first = false;
                this->value(element);
            }
            output_->write_character(']');
            break;
        }
        case nlohmann::json::value_t::binary:
            // The string is written straight to out_, past the buffer. Without this flush it would
            // come before the text that precedes it in the document.
            output_->flush();
            strings_.write(value, out_);
            break;
        // The serializer shares output_ with the punctuation written here, so its characters fall
        // into the same order.
        default: serializer_.dump(value, false, false, 0); break;
        }
    }

    void finish() { output_->flush(); }

private:
    void key(const std::string& key) {
        // A plain key needs no escaping and is written directly, which spares making a JSON value
        // of it.
        if (isPlain(key)) {
            output_->write_character('"');
            output_->write_characters(key.data(), key.size());
            output_->write_character('"');
        } else {
            serializer_.dump(nlohmann::json(key), false, false, 0);
        }
    }

    const JSONPieceStrings& strings_;
    const std::function<void(std::string_view)>& out_;
    std::shared_ptr<ChunkedOutput> output_;
    nlohmann::detail::serializer<nlohmann::json> serializer_;
};

} // namespace

void dumpJSONDocument(const nlohmann::json& value, const JSONPieceStrings& strings,
                      const std::function<void(std::string_view)>& out) {
    if (strings.empty()) {
        dumpJSONDocument(value, out);
        return;
    }
    PieceDump dump(strings, out);
    dump.value(value);
    // Needed after the walk: the closing brackets, at least, are still in the buffer.
    dump.finish();
}

} // namespace Quorvel
