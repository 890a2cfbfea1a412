#pragma once

#include "CoreTolvan/HTTP/HttpHeaderCollection.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

// The lower-case names of the header fields that generated requests leave out: the transport
// sets them itself. Made once on first use.
const std::set<std::string, std::less<>>& ignoredHeaderNames();

// The header items a generated request sends: every item, in order with duplicates, except
// those whose lower-cased name is in ignoredHeaderNames and pseudo-header fields (":authority").
std::vector<CoreTolvan::HttpHeaderItem> selectedHeaderItems(const CoreTolvan::HttpHeaderCollection& headers);

class FlowHttpMessageBody;

// The first line of shell or Python code made from a request whose body was not kept (for want
// of memory, or streamed), which the code then sends without one: a "#" comment, ending in a line
// feed. Empty for any other body.
std::string bodyNotKeptCommentLine(const FlowHttpMessageBody& body);

// The JSON string literal of a text that holds a double quote, CR, tab, LF or backslash;
// nothing for any other text (the caller then puts it between plain double quotes). Ill-formed
// UTF-8 is written as U+FFFD, so a text with a quote in it always gets its escapes.
std::optional<std::string> codeLiteralQuote(std::string_view text);

// codeLiteralQuote's result, else the text between two double quotes.
std::string codeQuotedForm(std::string_view text);

// codeQuotedForm for Python source, which cannot hold a NUL or a raw line end in a literal: a
// text with any control character gets the JSON string literal, which Python reads the same.
std::string pythonQuotedForm(std::string_view text);

// A Python bytes literal of the bytes: printable ASCII as it is, every other byte as \xNN.
std::string pythonBytesLiteral(std::string_view bytes);

// Bytes as a printf format in single quotes, which `printf` writes back byte for byte: what a
// shell word cannot carry (NUL) or a reader would not see (control characters, bytes that are
// not UTF-8) as octal escapes, the apostrophe too, and a first "-", which printf would take for
// an option; "%" and "\" doubled; the rest as it is.
std::string printfFormatQuoted(std::string_view bytes);

// The text as one POSIX shell word in single quotes, each apostrophe written '\'': the shell
// takes everything else literally.
std::string shellQuoted(std::string_view text);

// Bytes that are not UTF-8 as one POSIX shell word that stays readable text: printable ASCII in
// single quotes, every other byte made by printf from its octal escape. NUL cannot be passed.
std::string shellQuotedBytes(std::string_view bytes);

} // namespace Quorvel
