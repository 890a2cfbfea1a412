#include "CoreTolvan/HTTP/HttpWireFormat.h"

#include <string>

#include <gtest/gtest.h>

namespace CoreTolvan {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(HttpWireFormatTest, EncodeChunk)
{
    struct Case {
        std::size_t size;
        std::string prefix;
    } cases[] = {{1, "1\r\n"}, {26, "1A\r\n"}, {255, "FF\r\n"}, {4080, "FF0\r\n"}, {4096, "1000\r\n"}, {1 << 20, "100000\r\n"}};
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> body(c.size, 'x');
        const std::string frame = text(encodeChunk(body));
        EXPECT_EQ(frame, c.prefix + std::string(c.size, 'x') + "\r\n") << c.size;
    }
    EXPECT_EQ(text(encodeChunk({})), "0\r\n\r\n");
}

} // namespace
} // namespace CoreTolvan
