#include "Quorvel/Session/HARBodyText.h"

#include "CoreTolvan/HTTP/Charset.h"
#include "CoreTolvan/HTTP/ContentType.h"
#include "Quorvel/Core/FlowHttpMessageBody.h"
#include "Quorvel/Core/FlowText.h"

#include <algorithm>

namespace Quorvel::HARBodyText {

namespace {

using CoreTolvan::Charset;
using CoreTolvan::CharsetConverter;

// What a text holds, seen a piece at a time: as much as tells whether it can be bytes written one
// ISO Latin-1 character each, and how many bytes each reading gives.
class Shape {
public:
    void add(std::string_view piece) {
        bytes_ += piece.size();
        for (const char c : piece) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte & 0xC0) != 0x80) ++characters_;
            if (byte >= 0x80) pastASCII_ = true;
            // A lead byte past C3 begins a character past U+00FF.
            if (byte >= 0xC4) latin1_ = false;
            const bool c1 = afterC2_ && byte >= 0x80 && byte < 0xA0;
            if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\f' && byte != '\r') || byte == 0x7F || c1) {
                control_ = true;
            }
            afterC2_ = byte == 0xC2;
        }
    }

    std::uint64_t utf8Bytes() const { return bytes_; }
    // One byte a character in ISO Latin-1; nothing when a character is past it.
    std::optional<std::uint64_t> latin1Bytes() const {
        return latin1_ ? std::optional<std::uint64_t>(characters_) : std::nullopt;
    }
    // Only bytes written one ISO Latin-1 character each give such a text: every character is one,
    // one is past ASCII (else both readings agree), and one is a control character no text holds
    // (tab, line feed, form feed and carriage return are text).
    bool isLatin1Bytes() const { return latin1_ && pastASCII_ && control_; }

private:
    std::uint64_t bytes_ = 0;
    std::uint64_t characters_ = 0;
    bool latin1_ = true;
    bool pastASCII_ = false;
    bool control_ = false;
    bool afterC2_ = false;
};

// The whole text in the charset, appended to `out`; false when a character is not in it.
bool encode(const TextPieces& text, const Charset& charset, std::vector<std::uint8_t>& out, Shape* shape = nullptr) {
    CharsetConverter converter(charset, CharsetConverter::Direction::encode);
    // Earlier versions wrote the bytes of a body labelled ISO Latin-1 a character each, and
    // browsers read that label as windows-1252: the characters of either give their byte.
    if (&charset == &Charset::windows1252()) converter.takeLatin1Controls();
    bool encoded = true;
    text([&](std::string_view piece) {
        if (shape) shape->add(piece);
        if (encoded) encoded = converter.add(piece, false, out);
    });
    return encoded && converter.add({}, true, out);
}

// The byte-order mark of a charset that has one. A browser's decoder takes it off the text it
// reads, and the body's size still counts it.
std::string_view byteOrderMark(const Charset& charset) {
    if (&charset == &Charset::utf8()) return "\xEF\xBB\xBF";
    if (charset.name() == "UTF-16LE") return "\xFF\xFE";
    if (charset.name() == "UTF-16BE") return "\xFE\xFF";
    return {};
}

bool namesLatin1Bytes(const std::optional<std::string>& mark) {
    return mark && FlowText::asciiLowercase(*mark) == FlowText::asciiLowercase(latin1Bytes);
}

const Charset* charsetNamedBy(const CoreTolvan::ContentType* contentType) {
    if (!contentType) return nullptr;
    const auto charset = contentType->parameters().find("charset");
    if (charset == contentType->parameters().end()) return nullptr;
    return Charset::forLabel(charset->second);
}

// Whether the bytes read in the charset give text that the charset gives the same bytes of: read
// a piece at a time, never held whole a second time.
bool readsBack(std::string_view data, const Charset& charset) {
    CharsetConverter decoder(charset, CharsetConverter::Direction::decode);
    CharsetConverter encoder(charset, CharsetConverter::Direction::encode);
    constexpr std::size_t pieceSize = 64 * 1024;
    std::string text;
    std::vector<std::uint8_t> again;
    std::size_t matched = 0;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(data.size(), start + pieceSize);
        const bool last = end == data.size();
        text.clear();
        again.clear();
        if (!decoder.add(data.substr(start, end - start), last, text) || !encoder.add(text, last, again)) return false;
        if (again.size() > data.size() - matched ||
            !std::equal(again.begin(), again.end(), reinterpret_cast<const std::uint8_t*>(data.data()) + matched)) {
            return false;
        }
        matched += again.size();
        if (last) return matched == data.size();
        start = end;
    }
}

} // namespace

const Charset& charsetOf(const CoreTolvan::ContentType* field, const CoreTolvan::ContentType* mimeType) {
    for (const auto* contentType : {field, mimeType}) {
        if (const Charset* charset = charsetNamedBy(contentType)) return *charset;
    }
    return Charset::utf8();
}

bool bytes(const TextPieces& text, const Reading& reading, std::vector<std::uint8_t>& out) {
    out.clear();
    if (namesLatin1Bytes(reading.mark)) {
        if (encode(text, Charset::latin1(), out)) return true;
        out.clear();
    }
    const Charset& charset = reading.charset ? *reading.charset : Charset::utf8();
    Shape shape;
    const Charset* read = &charset;
    if (!encode(text, charset, out, &shape)) {
        out.clear();
        read = &Charset::utf8();
        if (&charset == read || !encode(text, *read, out)) {
            out.clear();
            return false;
        }
    }
    // Which reading gives the bytes, where the charset's does not give as many as the size says:
    // the same with the byte-order mark a browser took off (browsers read a UTF-8 one whatever
    // the label), UTF-8, or one ISO Latin-1 character a byte.
    const Charset* byBytes = nullptr;
    std::string_view mark;
    const auto size = reading.size && *reading.size >= 0 ? std::optional<std::uint64_t>(*reading.size) : std::nullopt;
    if (size && *size != out.size()) {
        const std::string_view ownMark = byteOrderMark(*read);
        const std::string_view utf8Mark = byteOrderMark(Charset::utf8());
        if (!ownMark.empty() && out.size() + ownMark.size() == *size) {
            mark = ownMark;
        } else if (read != &Charset::utf8() && shape.utf8Bytes() == *size) {
            byBytes = &Charset::utf8();
        } else if (read != &Charset::utf8() && shape.utf8Bytes() + utf8Mark.size() == *size) {
            byBytes = &Charset::utf8();
            mark = utf8Mark;
        } else if (shape.latin1Bytes() == *size) {
            byBytes = &Charset::latin1();
        }
    }
    const bool sizeAgrees = size && *size == out.size();
    if (!byBytes && mark.empty() && !sizeAgrees && &charset == &Charset::utf8() && reading.kind == Kind::postData &&
        shape.isLatin1Bytes()) {
        byBytes = &Charset::latin1();
    }
    if (byBytes) {
        out.clear();
        out.insert(out.end(), mark.begin(), mark.end());
        if (!encode(text, *byBytes, out)) {
            out.clear();
            return false;
        }
    } else if (!mark.empty()) {
        out.insert(out.begin(), mark.begin(), mark.end());
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> bytes(std::string_view text, const Reading& reading) {
    std::vector<std::uint8_t> out;
    if (!bytes([&](const std::function<void(std::string_view)>& piece) { piece(text); }, reading, out)) return std::nullopt;
    return out;
}

std::optional<Form> form(const FlowHttpMessageBody& body, const CoreTolvan::ContentType* field, Kind kind) {
    const Charset& charset = charsetOf(field);
    const std::string_view data = FlowText::asText(body.data());
    if (&charset != &Charset::utf8()) {
        if (readsBack(data, charset)) return Form{JSONPieceStrings::Form::charset, &charset};
        return std::nullopt;
    }
    // A body's text is well-formed: in UTF-8 it is its bytes, most often the very same.
    const auto string = body.string();
    if (!string) return std::nullopt;
    Shape shape;
    if (kind == Kind::postData) {
        shape.add(*string);
        if (shape.isLatin1Bytes()) return std::nullopt;
    }
    if ((string->data() == data.data() && string->size() == data.size()) || *string == data) return Form{};
    return std::nullopt;
}

} // namespace Quorvel::HARBodyText
