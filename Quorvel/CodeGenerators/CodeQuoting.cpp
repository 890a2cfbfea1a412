#include "Quorvel/CodeGenerators/CodeQuoting.h"

#include "Quorvel/Core/FlowText.h"

#include <nlohmann/json.hpp>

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
        if (!ignored.contains(FlowText::asciiLowercase(item.field))) selected.push_back(item);
    }
    return selected;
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
