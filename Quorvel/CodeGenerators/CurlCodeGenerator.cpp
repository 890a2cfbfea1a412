#include "Quorvel/CodeGenerators/CurlCodeGenerator.h"

#include "Quorvel/CodeGenerators/CodeQuoting.h"
#include "Quorvel/Core/FlowHttpRequest.h"
#include "Quorvel/Core/FlowText.h"

namespace Quorvel {

std::optional<GeneratorResult> CurlCodeGenerator::generate(const FlowHttpRequest& request) const {
    const auto& body = request.body();
    if (!body) return std::nullopt;
    static constexpr std::string_view continuation = " \\\n  ";

    std::string head = "curl ";
    // A URL that begins like an option (only an imported one can) would be read as one.
    if (request.urlString().starts_with('-')) head += "--url ";
    head += shellQuoted(request.urlString());
    head += continuation;

    std::vector<std::string> bodyArguments;
    if (!body->data().empty()) {
        const auto string = body->string();
        const auto written = body->form() && string ? FlowText::parseFormBytes(*string) : std::nullopt;
        if (written) {
            for (const auto& item : *written) {
                // curl encodes only what follows the first "=" and sends the name as it is
                // written, so the name goes encoded (a space, "+", "&" or "=" in it would change
                // the form); the "=" also keeps curl from reading a name with "@" as a file.
                // curl takes a leading "=" as "no name", and a field whose bytes are not UTF-8
                // text (or hold a NUL) has no decoded form to write: such a field goes as it is
                // written in the body, whose escapes are the bytes the server reads.
                const std::string_view value = item.value ? std::string_view(*item.value) : std::string_view();
                const bool readable = !item.name.empty() && FlowText::isWellFormedUTF8(item.name) &&
                                      FlowText::isWellFormedUTF8(value) && value.find('\0') == std::string_view::npos;
                if (readable) {
                    bodyArguments.push_back("--data-urlencode " +
                                            shellQuoted(FlowText::percentEncodeFormComponent(item.name, true) + "=" +
                                                        std::string(value)));
                } else {
                    bodyArguments.push_back("--data-raw " + shellQuoted(item.written));
                }
            }
        } else if (string) {
            // A text in another charset goes as the body's own bytes, not as the decoded text.
            if (FlowText::asText(body->data()) == *string) {
                bodyArguments.push_back("--data-raw " + shellQuoted(*string));
            } else {
                bodyArguments.push_back("--data-raw " + shellQuotedBytes(FlowText::asText(body->data())));
            }
        }
    }
    // No program argument holds a NUL, nor more than 128 KiB (Linux's bound on one), and all of
    // them together little more than some megabytes: such a body goes to curl through a pipe.
    constexpr std::size_t argumentBound = 128 * 1024;
    constexpr std::size_t argumentsBound = 1024 * 1024;
    std::size_t total = 0;
    bool piped = false;
    for (const auto& argument : bodyArguments) {
        total += argument.size();
        piped = piped || argument.size() >= argumentBound;
    }
    std::vector<std::string> arguments;
    // Every way of giving curl a body makes it send POST unless told otherwise: a GET with a body
    // (search APIs take their query so) names its method too.
    if (request.method() != "GET" || !bodyArguments.empty()) arguments.push_back("-X " + shellQuoted(request.method()));
    for (const auto& item : selectedHeaderItems(request.headers())) {
        arguments.push_back("-H " + shellQuoted(item.field + ": " + item.value));
    }
    std::string text = bodyNotKeptCommentLine(*body);
    const std::string_view data = FlowText::asText(body->data());
    if (!bodyArguments.empty() &&
        (piped || total >= argumentsBound || data.find('\0') != std::string_view::npos)) {
        text += "printf " + printfFormatQuoted(data) + " |\n";
        bodyArguments = {"--data-binary @-"};
    }
    text += head;
    arguments.insert(arguments.end(), bodyArguments.begin(), bodyArguments.end());
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) text += continuation;
        text += arguments[i];
    }
    return GeneratorResult{GeneratedCode::plain(std::move(text), "shell"), false};
}

} // namespace Quorvel
