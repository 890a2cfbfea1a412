#include "CoreTolvan/HTTP/HttpReasonPhrases.h"

#include <gtest/gtest.h>

namespace CoreTolvan {
namespace {

TEST(HttpReasonPhrasesTest, HoldsExactlyTheListedCodes)
{
    const std::uint32_t codes[] = {
        100, 101, 102, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301, 302, 303, 304, 305, 307, 308,
        400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 418, 421, 422,
        423, 424, 425, 426, 428, 429, 431, 500, 501, 502, 503, 504, 505, 506, 507, 508, 509, 510, 511,
    };
    const auto& table = httpReasonPhrases();
    ASSERT_EQ(table.size(), std::size(codes));
    for (auto code : codes) {
        ASSERT_TRUE(httpReasonPhrase(code)) << code;
        EXPECT_FALSE(httpReasonPhrase(code)->empty()) << code;
    }
}

TEST(HttpReasonPhrasesTest, Wording)
{
    const std::pair<std::uint32_t, const char*> rows[] = {
        {200, "OK"},
        {302, "Found"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {416, "Range Not Satisfiable"},
        {418, "I'm a teapot"},
        {422, "Unprocessable Entity"},
        {425, "Unordered Collection"},
        {509, "Bandwidth Limit Exceeded"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : rows)
        EXPECT_EQ(httpReasonPhrase(code), phrase) << code;
    for (std::uint32_t missing : {0u, 103u, 306u, 451u, 299u, 600u})
        EXPECT_EQ(httpReasonPhrase(missing), std::nullopt) << missing;
}

} // namespace
} // namespace CoreTolvan
