#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CoreTolvan {

// Text between UTF-8 on our side and UTF-16 in JavaScriptCore; ill-formed input on either side
// becomes U+FFFD.
class JSText {
public:
    // A new string (the caller releases it), or null for a text too long to convert.
    static JSStringRef create(std::string_view utf8);
    static std::string utf8(JSStringRef string);
    // The same for a text known to hold only ASCII, written straight into its place, one byte a
    // unit: no buffer for the longest UTF-8 it could take, and no copy of it. False, with `out`
    // empty, when the text holds more than ASCII after all.
    static bool asciiInto(JSStringRef string, std::string& out);
    static bool asciiInto(JSStringRef string, std::vector<std::uint8_t>& out);
    // A string value, or null for a text too long to convert.
    static JSValueRef makeValue(JSContextRef ctx, std::string_view utf8);
    // The engine's string conversion of a value; nothing when the conversion throws. The
    // exception, if wanted, goes to `exception`.
    static std::optional<std::string> ofValue(JSContextRef ctx, JSValueRef value, JSValueRef* exception = nullptr);
};

// Owns one reference to a string.
class JSStringHolder {
public:
    explicit JSStringHolder(JSStringRef string) : string_(string) {}
    explicit JSStringHolder(const char* ascii) : string_(JSStringCreateWithUTF8CString(ascii)) {}
    ~JSStringHolder() {
        if (string_) JSStringRelease(string_);
    }
    JSStringHolder(const JSStringHolder&) = delete;
    JSStringHolder& operator=(const JSStringHolder&) = delete;

    JSStringRef get() const { return string_; }
    explicit operator bool() const { return string_ != nullptr; }

private:
    JSStringRef string_;
};

} // namespace CoreTolvan
