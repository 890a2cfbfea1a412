#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace CoreTolvan {

// Where the upstream connection goes instead of the URL's own address, while the request (its
// URL and Host field) stays unchanged. An absent part keeps the URL's host or port.
struct OverridedTarget {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;

    bool hasParts() const { return host.has_value() || port.has_value(); }
    bool operator==(const OverridedTarget&) const = default;
};

} // namespace CoreTolvan
