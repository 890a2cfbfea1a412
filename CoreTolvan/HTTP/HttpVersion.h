#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CoreTolvan {

// The protocol version of a message. Equality only: versions have no order.
struct HttpVersion {
    std::uint16_t major = 1;
    std::uint16_t minor = 1;

    // "HTTP/1.1".
    std::string description() const;

    // The version a text names: "http/" in any case, then exactly two unsigned 16-bit decimal
    // numbers separated by "."; empty pieces between dots are skipped ("HTTP/1..1" is 1.1).
    // Anything else gives nothing.
    static std::optional<HttpVersion> initWithString(std::string_view text);
    // The same, for a slice of a larger text (the version of an upstream status line).
    static std::optional<HttpVersion> initWithSubstring(std::string_view slice) { return initWithString(slice); }

    bool equals(const HttpVersion& other) const { return *this == other; }
    bool operator==(const HttpVersion&) const = default;
};

} // namespace CoreTolvan
