#pragma once

#include "Quorvel/CodeGenerators/CodeLanguage.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CoreTolvan {
class SerialQueue;
}

namespace Quorvel {

// The one code beautifier of the process (the name is spelt so on purpose): a JavaScriptCore
// context with the bundled "beautify", "beautify-html" and "beautify-css" scripts, each run with
// its own defaults. The context lives on the formatter's own serial queue and is used nowhere
// else, so a long format never holds up the window.
class CodeFormater {
public:
    // Texts longer than this are not formatted: the viewers show them raw.
    static constexpr std::size_t maximumFormattedLength = 2 * 1024 * 1024;

    using Completion = std::function<void(std::optional<std::string>)>;

    // The formatter over the bundled scripts, made on first use. Throws std::runtime_error when
    // a script is missing or does not define its entry point.
    static CodeFormater& shared();

    // A formatter over these script texts, evaluated in order in a context whose global "window"
    // is an empty object; together they must define window.js_beautify, window.css_beautify and
    // window.html_beautify. Throws std::runtime_error otherwise.
    explicit CodeFormater(const std::vector<std::string_view>& scripts);
    ~CodeFormater();
    CodeFormater(const CodeFormater&) = delete;
    CodeFormater& operator=(const CodeFormater&) = delete;

    // The formatted text, waiting for the formatter's queue. Nothing when the beautifier throws
    // or answers anything but a string (logged), or the text is too long to convert.
    std::optional<std::string> format(std::string_view code, CodeLanguage language);
    // The same on the formatter's queue; the completion runs on the main queue.
    void formatAsync(std::string code, CodeLanguage language, Completion completion);

private:
    struct Context;
    static std::unique_ptr<Context> makeContext(const std::vector<std::string_view>& scripts);
    std::optional<std::string> formatOnQueue(std::string_view code, CodeLanguage language);

    // Declared first so that it is destroyed last: the context is released on the queue.
    std::unique_ptr<CoreTolvan::SerialQueue> queue_;
    std::unique_ptr<Context> context_; // used only on queue_
};

} // namespace Quorvel
