#pragma once

#include "Quorvel/Core/FlowDate.h"

#include <optional>
#include <string>
#include <string_view>

namespace Quorvel {

// "2019-03-04T05:06:07Z": UTC, whole seconds, any fraction dropped.
std::string formatHARDate(FlowDate date);

// An RFC 3339 internet date-time: "YYYY-MM-DD", "T", "hh:mm:ss", an optional fraction of a second
// (kept, to the nanosecond), then "Z" or "+hh:mm"/"-hh:mm". Nothing for any other text, an
// impossible day or time, or a date too far out to represent.
std::optional<FlowDate> parseHARDate(std::string_view text);

} // namespace Quorvel
