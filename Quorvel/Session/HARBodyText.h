#pragma once

#include "CoreTolvan/HTTP/TextEncoding.h"
#include "Quorvel/Session/JSONCoding.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CoreTolvan {
class ContentType;
}

namespace Quorvel {

class FlowHttpMessageBody;

// A body's text in a HAR file is characters, not bytes: as browsers write it, it is turned back
// into bytes with the encoding its message's charset names, and with UTF-8 when it names none (or
// one unknown here). Bytes that are no such text go as Base64 in a response; in post data, which
// has no Base64, as one ISO Latin-1 character per byte, marked so.
namespace HARBodyText {

// The post data member that marks its text as bytes written one ISO Latin-1 character each, and
// its value.
inline constexpr char encodingKey[] = "_textEncoding";
inline constexpr std::string_view latin1Bytes = "ISO-8859-1";

enum class Kind { content, postData };

// The encoding a text is read with: the one the charset of the message's Content-Type field names
// (the field the model reads the body's text with), else the one the MIME type a file gives
// beside the text names (browsers leave the charset out there), else UTF-8. The names of ISO
// Latin-1 count, which the model reads as no encoding of its own.
CoreTolvan::TextEncoding encodingOf(const CoreTolvan::ContentType* field, const CoreTolvan::ContentType* mimeType = nullptr);

// The bytes a text stands for: marked as bytes (`mark` the value of `encodingKey`), its ISO Latin-1
// characters; else in the encoding, or UTF-8 when it holds a character the encoding lacks; none
// when not even that. Post data of earlier versions held binary bodies as ISO Latin-1 characters
// without a mark: such a text, one no UTF-8 body gives (a control character among characters of
// ISO Latin-1 alone, one past ASCII), is read as those bytes.
std::optional<std::vector<std::uint8_t>> bytes(std::string_view text, CoreTolvan::TextEncoding encoding, Kind kind,
                                               const std::optional<std::string>& mark = std::nullopt);

// How a body's text is written so that `bytes` turns it back into the body's bytes: its own text
// (`text`) when it does, its ISO Latin-1 characters (`latin1`) when that is the encoding; none when
// no text without mark carries these bytes.
std::optional<JSONPieceStrings::Form> form(const FlowHttpMessageBody& body, CoreTolvan::TextEncoding encoding, Kind kind);

} // namespace HARBodyText

} // namespace Quorvel
