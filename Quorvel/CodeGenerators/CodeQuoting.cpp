#include "Quorvel/CodeGenerators/CodeQuoting.h"

#include "CoreTolvan/HTTP/TextEncoding.h"
#include "Quorvel/Core/FlowHttpMessageBody.h"
#include "Quorvel/Core/FlowText.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace Quorvel {

const std::set<std::string, std::less<>>& ignoredHeaderNames() {
    static const std::set<std::string, std::less<>> names{
        "connection",     "host",           "transfer-encoding", "content-encoding",
        "content-length", "proxy-connection", "accept-encoding",
    };
    return names;
}

std::vector<CoreTolvan::HttpHeaderItem> selectedHeaderItems(const CoreTolvan::HttpHeaderCollection& headers) {
    std::vector<CoreTolvan::HttpHeaderItem> selected;
    const auto& ignored = ignoredHeaderNames();
    for (const auto& item : headers.items) {
        // A pseudo-header field (":authority") is no HTTP/1.1 field: curl drops it, requests
        // refuses the whole call for it.
        if (item.field.starts_with(':')) continue;
        if (!ignored.contains(FlowText::asciiLowercase(item.field))) selected.push_back(item);
    }
    return selected;
}

std::string bodyNotKeptCommentLine(const FlowHttpMessageBody& body) {
    if (body.isNotKeptMarker()) {
        return "# The request body was not kept for want of memory: this code sends the request without it.\n";
    }
    if (body.isStreamedMarker()) {
        return "# The request body was streamed and not kept: this code sends the request without it.\n";
    }
    return {};
}

std::optional<std::string> codeLiteralQuote(std::string_view text) {
    if (text.find_first_of("\"\r\t\n\\") == std::string_view::npos) return std::nullopt;
    // A JSON string literal is the array's only element with its brackets taken off; dumping the
    // string alone gives the same text.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string codeQuotedForm(std::string_view text) {
    if (auto literal = codeLiteralQuote(text)) return std::move(*literal);
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    quoted.append(text);
    quoted.push_back('"');
    return quoted;
}

std::string pythonQuotedForm(std::string_view text) {
    const bool hasControl = std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (hasControl) {
        return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return codeQuotedForm(text);
}

std::string pythonBytesLiteral(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string literal = "b\"";
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            literal.push_back(c);
        } else {
            literal.append("\\x").push_back(hex[byte >> 4]);
            literal.push_back(hex[byte & 0x0F]);
        }
    }
    literal.push_back('"');
    return literal;
}

std::string shellQuotedBytes(std::string_view bytes) {
    std::string word;
    std::string quoted; // the printable run being collected
    std::string escaped; // the run of other bytes
    auto flushQuoted = [&] {
        if (!quoted.empty()) word += shellQuoted(quoted);
        quoted.clear();
    };
    auto flushEscaped = [&] {
        if (!escaped.empty()) word += "\"$(printf '" + escaped + "')\"";
        escaped.clear();
    };
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // A command substitution drops trailing line feeds, so line feeds stay in quotes.
        if ((byte >= 0x20 && byte < 0x7F) || c == '\n' || c == '\t') {
            flushEscaped();
            quoted.push_back(c);
            continue;
        }
        flushQuoted();
        // printf's format reads "\ooo" as that byte.
        escaped.push_back('\\');
        escaped.push_back(static_cast<char>('0' + (byte >> 6)));
        escaped.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
        escaped.push_back(static_cast<char>('0' + (byte & 7)));
    }
    flushQuoted();
    flushEscaped();
    return word.empty() ? "''" : word;
}

std::string printfFormatQuoted(std::string_view bytes) {
    std::string format = "'";
    format.reserve(bytes.size() + 2);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    bool afterEscape = false;
    auto escape = [&](std::uint8_t byte) {
        format.push_back('\\');
        format.push_back(static_cast<char>('0' + (byte >> 6)));
        format.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
        format.push_back(static_cast<char>('0' + (byte & 7)));
        afterEscape = true;
    };
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint8_t byte = data[i];
        if (byte >= 0x80) {
            const std::size_t start = i;
            if (CoreTolvan::nextUTF8Character(data, i, bytes.size()) >= 0) {
                format.append(bytes.substr(start, i - start));
                afterEscape = false;
            } else {
                for (std::size_t k = start; k < i; ++k) escape(data[k]);
            }
            continue;
        }
        const bool first = i == 0;
        ++i;
        // Some shells read up to three digits after "\0": a digit after an escape goes as one too.
        const bool printable = (byte >= 0x20 && byte < 0x7F) || byte == '\n' || byte == '\t';
        // A format that begins with "-" is an option to printf (bash's and dash's refuse it and
        // write nothing, as for every multipart body, which begins with "--"): as an escape, the
        // first byte is text to every printf, whether or not it knows "--".
        const bool optionSign = first && byte == '-';
        if (!printable || byte == '\'' || optionSign || (afterEscape && byte >= '0' && byte <= '7')) {
            escape(byte);
            continue;
        }
        afterEscape = false;
        if (byte == '%' || byte == '\\') format.push_back(static_cast<char>(byte));
        format.push_back(static_cast<char>(byte));
    }
    format.push_back('\'');
    return format;
}

std::string shellQuoted(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            quoted.append("'\\''");
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('\'');
    return quoted;
}

} // namespace Quorvel
