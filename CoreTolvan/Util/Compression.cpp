#include "CoreTolvan/Util/Compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace CoreTolvan {

namespace {

// zlib counts in 32 bits: larger buffers are handed over in pieces of at most this size.
constexpr std::size_t maxChunk = UINT_MAX;

constexpr int zlibWindowBits = 15;
constexpr int gzipWindowBits = 15 + 16;
constexpr int autoDetectWindowBits = 15 + 32;

bool startsGzipMember(std::span<const std::uint8_t> data, std::size_t position) {
    return data.size() >= 2 && position <= data.size() - 2 && data[position] == 0x1f && data[position + 1] == 0x8b;
}

// Inflates the whole input, or gives nothing; a partial result is never returned. With
// `members`, a gzip stream followed by further gzip members is decoded member after member.
// The output buffer never grows past one byte more than `maxOutput`: filling that byte means
// the result is too large.
std::optional<Compression::Bytes> inflateAll(std::span<const std::uint8_t> data, int windowBits, bool members,
                                             std::size_t maxOutput) {
    if (data.empty()) return Compression::Bytes();
    const std::size_t n = data.size();
    const std::size_t capacity = maxOutput == SIZE_MAX ? SIZE_MAX : maxOutput + 1;

    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;

    Compression::Bytes out(std::min(std::max<std::size_t>(n + n / 2, 1024), capacity));
    std::size_t total = 0;
    std::size_t fed = 0; // input bytes handed to zlib so far
    const bool gzipInput = members && startsGzipMember(data, 0);

    for (;;) {
        if (stream.avail_in == 0 && fed < n) {
            const std::size_t chunk = std::min(n - fed, maxChunk);
            stream.next_in = const_cast<Bytef*>(data.data() + fed);
            stream.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        // Grow geometrically: a small body may inflate to many times its size.
        if (total == out.size()) {
            if (out.size() == capacity) break; // larger than allowed
            out.resize(out.size() > capacity / 2 ? capacity : out.size() * 2);
        }
        const std::size_t space = std::min(out.size() - total, maxChunk);
        stream.next_out = out.data() + total;
        stream.avail_out = static_cast<uInt>(space);

        const int result = inflate(&stream, Z_SYNC_FLUSH);
        total += space - stream.avail_out;

        if (result == Z_OK) continue;
        if (result == Z_BUF_ERROR && stream.avail_in == 0 && fed < n) continue; // the next piece of a huge input
        if (result == Z_STREAM_END) {
            const std::size_t position = fed - stream.avail_in;
            if (gzipInput && startsGzipMember(data, position)) {
                if (inflateReset(&stream) != Z_OK) break;
                continue;
            }
            if (inflateEnd(&stream) != Z_OK || total > maxOutput) return std::nullopt;
            out.resize(total);
            out.shrink_to_fit();
            return out;
        }
        break; // corrupt, truncated, or needs a preset dictionary
    }
    inflateEnd(&stream);
    return std::nullopt;
}

std::optional<Compression::Bytes> deflateAll(std::span<const std::uint8_t> data, int windowBits) {
    if (data.empty()) return Compression::Bytes();
    const std::size_t n = data.size();

    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }

    // The bound of one pass is usually enough; grow in 16 KiB steps when it is not.
    constexpr std::size_t step = 16384;
    Compression::Bytes out(n <= maxChunk ? static_cast<std::size_t>(deflateBound(&stream, static_cast<uLong>(n))) : step);
    std::size_t total = 0;
    std::size_t fed = 0;

    for (;;) {
        if (stream.avail_in == 0 && fed < n) {
            const std::size_t chunk = std::min(n - fed, maxChunk);
            stream.next_in = const_cast<Bytef*>(data.data() + fed);
            stream.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        if (total == out.size()) out.resize(out.size() + std::max(step, out.size() / 2));
        const std::size_t space = std::min(out.size() - total, maxChunk);
        stream.next_out = out.data() + total;
        stream.avail_out = static_cast<uInt>(space);

        const int flush = fed == n ? Z_FINISH : Z_NO_FLUSH;
        const int result = deflate(&stream, flush);
        total += space - stream.avail_out;

        if (result == Z_STREAM_END) break;
        if (result == Z_OK || result == Z_BUF_ERROR) continue;
        deflateEnd(&stream);
        return std::nullopt;
    }
    deflateEnd(&stream);
    out.resize(total);
    out.shrink_to_fit();
    return out;
}

} // namespace

std::optional<Compression::Bytes> Compression::zlibInflate(std::span<const std::uint8_t> data, std::size_t maxOutput) {
    return inflateAll(data, zlibWindowBits, false, maxOutput);
}

std::optional<Compression::Bytes> Compression::gzipInflate(std::span<const std::uint8_t> data, std::size_t maxOutput) {
    return inflateAll(data, autoDetectWindowBits, true, maxOutput);
}

std::optional<Compression::Bytes> Compression::zlibDeflate(std::span<const std::uint8_t> data) {
    return deflateAll(data, zlibWindowBits);
}

std::optional<Compression::Bytes> Compression::gzipDeflate(std::span<const std::uint8_t> data) {
    return deflateAll(data, gzipWindowBits);
}

} // namespace CoreTolvan
