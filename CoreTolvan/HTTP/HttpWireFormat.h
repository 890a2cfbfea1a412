#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace CoreTolvan {

// Bytes that put header lines and chunk frames on the wire.
inline constexpr std::array<std::uint8_t, 2> crlfData{'\r', '\n'};
inline constexpr std::array<std::uint8_t, 2> headerSeparatorData{':', ' '};

// One frame of the chunked transfer coding: the size in upper-case hex, CR LF, the bytes, CR LF.
// No bytes give "0" CR LF CR LF, the last chunk with no trailer.
std::vector<std::uint8_t> encodeChunk(std::span<const std::uint8_t> bytes);

} // namespace CoreTolvan
