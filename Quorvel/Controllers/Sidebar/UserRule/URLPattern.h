#pragma once

#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include <JavaScriptCore/JavaScript.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvel {

class JSONValueReader;

// The JavaScript context in which URL patterns are compiled and run: a context in its own group
// where the URL-pattern script was evaluated, and the "UrlPattern" constructor it defined.
// Every call (construct, match with the reading of its answer, stringify) runs under one mutex
// and within the script time limit.
class URLPatternContext {
public:
    // Evaluates the source. A source that fails or defines no constructor gives a context that
    // refuses every pattern.
    explicit URLPatternContext(std::string_view source);
    ~URLPatternContext();
    URLPatternContext(const URLPatternContext&) = delete;
    URLPatternContext& operator=(const URLPatternContext&) = delete;

    // The context of the process, over the bundled "url-pattern" script; made on the first
    // compilation and never released. A bundle without the script stops the process.
    static URLPatternContext& shared();

    bool hasConstructor() const { return constructor_ != nullptr; }

private:
    friend class URLPattern;

    std::mutex mutex_;
    JSContextGroupRef group_ = nullptr;
    JSGlobalContextRef context_ = nullptr;
    JSObjectRef constructor_ = nullptr; // protected while the context lives
    std::unique_ptr<CoreTolvan::ScriptTimeLimit> timeLimit_;
};

// A pattern text compiled by the URL-pattern script: matching a text against it gives the named
// values found; stringifying writes named values into it. A plain value: copies share the
// compiled object, which lives as long as the last copy.
class URLPattern {
public:
    using Values = std::map<std::string, std::string>;

    // Nothing when the script refuses the text (its constructor throws or makes no object).
    static std::optional<URLPattern> compile(std::string patternString);
    // The same in another context, which must outlive the pattern (tests).
    static std::optional<URLPattern> compile(std::string patternString, URLPatternContext& context);

    // One JSON string, compiled; a refused text fails as data corrupted at the string's own
    // path, with an empty description.
    static URLPattern decode(const JSONValueReader& reader);
    // The pattern text exactly as it was given.
    nlohmann::json encode() const { return patternString_; }

    const std::string& patternString() const { return patternString_; }

    // The named values when the text matches; nothing when it does not, when a value is not
    // text, or when the call throws or runs out of time.
    std::optional<Values> match(std::string_view text) const;
    // The pattern with the values written in; nothing when the call throws, gives no text or
    // runs out of time.
    std::optional<std::string> stringify(const Values& values) const;

    // Whether both hold the same compiled object (copies do; two compilations do not).
    bool sharesCompiledObject(const URLPattern& other) const { return jsPattern_ == other.jsPattern_; }

    // Patterns are equal when their texts are.
    bool operator==(const URLPattern& other) const { return patternString_ == other.patternString_; }

private:
    struct Compiled;
    URLPattern(std::shared_ptr<const Compiled> jsPattern, std::string patternString)
        : jsPattern_(std::move(jsPattern)), patternString_(std::move(patternString)) {}

    std::shared_ptr<const Compiled> jsPattern_;
    std::string patternString_;
};

} // namespace Quorvel
