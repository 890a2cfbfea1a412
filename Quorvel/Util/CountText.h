#pragma once

#include <QString>

#include <cstdint>

namespace Quorvel {

// A count as the user reads it: in the locale's digits, with its grouping ("12,345").
QString countText(std::int64_t count);

// The count and the form of a noun that agrees with it: "1 flow", "12,345 flows".
QString countedNoun(std::int64_t count, const QString& one, const QString& many);

} // namespace Quorvel
