#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace CoreTolvan {

// The standard reason phrases of 61 status codes, built once on first use (thread-safe) and
// never changed. Users that find no entry write "Unknown".
const std::map<std::uint32_t, std::string_view>& httpReasonPhrases();

// The phrase for one code, or nothing when the table has no entry.
std::optional<std::string_view> httpReasonPhrase(std::uint32_t statusCode);

} // namespace CoreTolvan
