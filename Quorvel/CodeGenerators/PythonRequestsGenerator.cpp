#include "Quorvel/CodeGenerators/PythonRequestsGenerator.h"

#include "Quorvel/CodeGenerators/CodeQuoting.h"
#include "Quorvel/Core/FlowHttpRequest.h"
#include "Quorvel/Core/FlowText.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace Quorvel {

namespace {

// The pretty-printed JSON text as a Python expression: outside strings the literals true, false
// and null become True, False and None, which Python knows; strings and numbers read the same in
// both languages.
std::string pythonExpressionOfJsonText(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < json.size();) {
        const char c = json[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            std::size_t end = i;
            while (end < json.size() && std::isalpha(static_cast<unsigned char>(json[end]))) ++end;
            const std::string_view word = json.substr(i, end - i);
            out += word == "true" ? "True" : word == "false" ? "False" : word == "null" ? "None" : std::string(word);
            i = end;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

std::string jsonPayloadText(const nlohmann::json& value) {
    // A number, text, boolean or null at the top is written too: json.dumps sends it as it is.
    return pythonExpressionOfJsonText(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The module functions of requests named after a method.
bool hasMethodFunction(std::string_view lowercased) {
    static constexpr std::array<std::string_view, 7> names{"get", "post", "put", "patch", "delete", "head", "options"};
    for (auto name : names) {
        if (name == lowercased) return true;
    }
    return false;
}

} // namespace

std::optional<GeneratorResult> PythonRequestsGenerator::generate(const FlowHttpRequest& request) const {
    const auto& body = request.body();
    if (!body) return std::nullopt;

    std::string extraImport;
    std::optional<std::string> payload;
    bool isBodyPathRequired = false;
    if (!body->data().empty()) {
        if (const auto& json = body->json()) {
            extraImport = "\nimport json";
            payload = "json.dumps(" + jsonPayloadText(*json) + ")";
        } else if (const auto written = body->form() && body->string() ? FlowText::parseFormBytes(*body->string())
                                                                          : std::nullopt) {
            // requests encodes a text as UTF-8 and sends bytes as they are, so a name or value
            // whose bytes are not UTF-8 (a form in another charset) goes as bytes.
            auto literal = [](std::string_view bytes) {
                return FlowText::isWellFormedUTF8(bytes) ? pythonQuotedForm(bytes) : pythonBytesLiteral(bytes);
            };
            std::string value = "(\n  ";
            for (std::size_t i = 0; i < written->size(); ++i) {
                if (i > 0) value += ",\n  ";
                const auto& item = (*written)[i];
                // Appended piece by piece: GCC 12 at -O3 reports a false overlap for "(" + string.
                value.append("(").append(literal(item.name)).append(", ");
                value.append(literal(item.value.value_or(""))).append(")");
            }
            // One pair in parentheses is only that pair, which requests cannot send: the comma
            // makes it a tuple of one pair.
            if (written->size() == 1) value += ",";
            value += "\n)";
            payload = std::move(value);
        } else if (auto string = body->string()) {
            // requests sends a text as Latin-1, so any other text goes as its bytes: UTF-8
            // encoded when those are the body's bytes, else the body's bytes themselves.
            const std::string_view data = FlowText::asText(body->data());
            const bool ascii = std::all_of(data.begin(), data.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (data != *string) {
                payload = pythonBytesLiteral(data);
            } else if (ascii) {
                payload = pythonQuotedForm(*string);
            } else {
                payload = pythonQuotedForm(*string) + ".encode(\"utf-8\")";
            }
        } else {
            payload = codeQuotedForm("<Binary body>");
            isBodyPathRequired = true;
        }
    }

    std::string headers = "{\n    ";
    const auto selected = selectedHeaderItems(request.headers());
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (i > 0) headers += ",\n    ";
        headers += codeQuotedForm(selected[i].field) + ": " + codeQuotedForm(selected[i].value);
    }
    headers += "\n  }";

    std::string text = bodyNotKeptCommentLine(*body);
    text += "import requests" + extraImport + "\n        \n";
    if (payload) text += "payload = " + *payload + "\n";
    const std::string method = FlowText::asciiLowercase(request.method());
    if (hasMethodFunction(method)) {
        text += "r = requests." + method + "(\n";
    } else {
        // Methods come from files too: as a name after "requests." one could be any code.
        text += "r = requests.request(" + codeQuotedForm(request.method()) + ",\n";
    }
    text += "  " + codeQuotedForm(request.urlString()) + ",\n";
    text += "  headers=" + headers;
    if (payload) text += ",\n  data=payload";
    text += "\n)\nprint(r.content)";
    return GeneratorResult{GeneratedCode::plain(std::move(text), "python"), isBodyPathRequired};
}

} // namespace Quorvel
