#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace CoreTolvan {

// Whole-buffer zlib and gzip coding of message bodies. Pure functions, safe from any thread.
// Every operation returns a new buffer, or nothing when it fails; it never returns part of a
// result, so a caller that gets nothing keeps the bytes it has exactly as they are.
// An empty input gives an empty output (no header, no trailer).
//
// Inflation is bounded: a few MiB from the network can inflate to gigabytes, so a result larger
// than `maxOutput` counts as a failure, and at most that much memory is spent finding out.
class Compression {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The bound every inflation has unless its caller chooses another: far above what a body
    // shown or changed by rules needs, far below what the machine can spare.
    static constexpr std::size_t defaultInflateLimit = 64 * 1024 * 1024;

    // A zlib stream (RFC 1950). Nothing for a gzip or raw deflate stream, corrupt or truncated
    // data, or a result beyond `maxOutput`. Bytes after the end of the stream are ignored.
    static std::optional<Bytes> zlibInflate(std::span<const std::uint8_t> data,
                                            std::size_t maxOutput = defaultInflateLimit);

    // A gzip stream (RFC 1952) or a zlib stream; the header decides. A gzip body made of several
    // members is inflated whole. Nothing for corrupt or truncated data (also in a later member),
    // or a result beyond `maxOutput`; bytes after the end that do not start another gzip member
    // are ignored.
    static std::optional<Bytes> gzipInflate(std::span<const std::uint8_t> data,
                                            std::size_t maxOutput = defaultInflateLimit);

    // A zlib stream at the default compression level.
    static std::optional<Bytes> zlibDeflate(std::span<const std::uint8_t> data);

    // A gzip stream at the default compression level.
    static std::optional<Bytes> gzipDeflate(std::span<const std::uint8_t> data);
};

} // namespace CoreTolvan
