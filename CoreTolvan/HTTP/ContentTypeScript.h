#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace CoreTolvan {

// A private JavaScript context in which a content-type parsing script was evaluated with a global
// object "exports", and the function it left in "exports.parse". Calls from several threads are
// serialised. ContentType::parse goes through the shared instance, made from the bundled script.
class ContentTypeScript {
public:
    struct Result {
        std::string type;
        std::map<std::string, std::string> parameters;
    };

    // Makes the context and evaluates the source once. A source that fails, or leaves no function
    // in "exports.parse", gives an instance whose every parse gives nothing.
    explicit ContentTypeScript(std::string_view source);
    ~ContentTypeScript();
    ContentTypeScript(const ContentTypeScript&) = delete;
    ContentTypeScript& operator=(const ContentTypeScript&) = delete;

    // The one instance of the process, over the bundled "content-type" script; made on first use
    // and never released.
    static ContentTypeScript& shared();

    bool hasParseFunction() const;

    // Calls exports.parse(value). Nothing when it throws or answers anything but an object with
    // a string "type" and a "parameters" object whose values are all strings.
    std::optional<Result> parse(std::string_view value);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace CoreTolvan
