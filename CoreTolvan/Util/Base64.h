#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CoreTolvan {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Strict decoding: the standard alphabet only, the length a multiple of four, padding only at the
// end and unused bits zero. Whitespace, line breaks, the URL-safe alphabet or a missing "=" give
// nothing, as the session and HAR readers require.
std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text);

} // namespace CoreTolvan
