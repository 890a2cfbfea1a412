#pragma once

#include "Quorvel/Session/JSONCoding.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CoreTolvan {
class Charset;
class ContentType;
}

namespace Quorvel {

class FlowHttpMessageBody;

// A body's text in a HAR file is characters, not bytes: as browsers write it, it is turned back
// into bytes in the charset its message's Content-Type names, read as browsers read the label,
// and in UTF-8 when it names none (or one unknown here). Bytes that are no such text go as Base64
// in a response; in post data, which has no Base64, as one ISO Latin-1 character per byte,
// marked so.
namespace HARBodyText {

// The post data member that marks its text as bytes written one ISO Latin-1 character each, and
// its value.
inline constexpr char encodingKey[] = "_textEncoding";
inline constexpr std::string_view latin1Bytes = "ISO-8859-1";

enum class Kind { content, postData };

// The charset a text is read in: the one the charset of the message's Content-Type field names
// (the field the model reads the body's text with), else the one the MIME type a file gives
// beside the text names (browsers leave the charset out there), else UTF-8.
const CoreTolvan::Charset& charsetOf(const CoreTolvan::ContentType* field,
                                     const CoreTolvan::ContentType* mimeType = nullptr);

// How a text is read back into bytes.
struct Reading {
    const CoreTolvan::Charset* charset = nullptr; // UTF-8 when none
    Kind kind = Kind::content;
    // Post data's value of `encodingKey`.
    std::optional<std::string> mark;
    // How many bytes the entry says the text stands for, where its file counts them so (a
    // response's content in every file, a request's in the files this program writes; one
    // browser counts a request's UTF-16 units).
    std::optional<std::int64_t> size;
};

// A text handed over a piece at a time from its beginning, every time it is called.
using TextPieces = std::function<void(const std::function<void(std::string_view piece)>& piece)>;

// The bytes a text stands for, into `out`: marked as bytes, its ISO Latin-1 characters; else in
// the charset, or in UTF-8 when it holds a character the charset lacks. A reading that does not
// give the size the entry states is not the body, where another gives it: the same with the
// byte-order mark a browser's decoder took off (UTF-8, and UTF-16 in the byte order its label
// names), UTF-8 (with such a mark or without), or one ISO Latin-1 character a byte (what some
// tools write for bytes, and earlier versions wrote for post data that was not UTF-8, unmarked).
// Without a size, a control character among characters of ISO Latin-1 alone in post data (no
// UTF-8 body gives such a text) says bytes. False, `out` empty, when not even UTF-8 carries the
// text. The text is read once as a rule, and at most four times.
bool bytes(const TextPieces& text, const Reading& reading, std::vector<std::uint8_t>& out);
std::optional<std::vector<std::uint8_t>> bytes(std::string_view text, const Reading& reading);

// How a body's text is written so that `bytes` turns it back into the body's bytes.
struct Form {
    JSONPieceStrings::Form form = JSONPieceStrings::Form::text;
    const CoreTolvan::Charset* charset = nullptr; // for JSONPieceStrings::Form::charset
};
// Its own text in UTF-8, or its bytes read in the charset `field` names when they come back
// from it the same; none when no text without mark carries these bytes.
std::optional<Form> form(const FlowHttpMessageBody& body, const CoreTolvan::ContentType* field, Kind kind);

} // namespace HARBodyText

} // namespace Quorvel
