#include "Quorvel/CodeGenerators/CurlCodeGenerator.h"

#include "Quorvel/CodeGenerators/CodeQuoting.h"
#include "Quorvel/Core/FlowHttpRequest.h"
#include "Quorvel/Core/FlowText.h"

namespace Quorvel {

std::optional<GeneratorResult> CurlCodeGenerator::generate(const FlowHttpRequest& request) const {
    const auto& body = request.body();
    if (!body) return std::nullopt;
    static constexpr std::string_view continuation = " \\\n  ";

    std::string text = "curl ";
    // A URL that begins like an option (only an imported one can) would be read as one.
    if (request.urlString().starts_with('-')) text += "--url ";
    text += shellQuoted(request.urlString());
    text += continuation;

    std::vector<std::string> arguments;
    if (request.method() != "GET") arguments.push_back("-X " + shellQuoted(request.method()));
    for (const auto& item : selectedHeaderItems(request.headers())) {
        arguments.push_back("-H " + shellQuoted(item.field + ": " + item.value));
    }
    if (!body->data().empty()) {
        if (const auto& form = body->form()) {
            // curl encodes only what follows the first "=" and sends the name as it is written,
            // so the name goes encoded (a space, "+", "&" or "=" in it would change the form). The
            // "=" also keeps curl from reading a name with "@" as a file to send.
            for (const auto& item : *form) {
                arguments.push_back("--data-urlencode " +
                                    shellQuoted(FlowText::percentEncodeFormComponent(item->name(), true) + "=" +
                                                item->value().value_or("")));
            }
        } else if (auto string = body->string()) {
            arguments.push_back("--data-raw " + shellQuoted(*string));
        }
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) text += continuation;
        text += arguments[i];
    }
    return GeneratorResult{GeneratedCode::plain(std::move(text), "shell"), false};
}

} // namespace Quorvel
