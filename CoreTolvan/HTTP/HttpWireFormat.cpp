#include "CoreTolvan/HTTP/HttpWireFormat.h"

namespace CoreTolvan {

std::vector<std::uint8_t> encodeChunk(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    char size[2 * sizeof(std::size_t)];
    std::size_t used = 0;
    std::size_t n = bytes.size();
    do {
        size[sizeof(size) - 1 - used++] = digits[n & 0xF];
        n >>= 4;
    } while (n != 0);

    std::vector<std::uint8_t> frame;
    frame.reserve(used + bytes.size() + 4);
    frame.insert(frame.end(), size + sizeof(size) - used, size + sizeof(size));
    frame.insert(frame.end(), crlfData.begin(), crlfData.end());
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    frame.insert(frame.end(), crlfData.begin(), crlfData.end());
    return frame;
}

} // namespace CoreTolvan
