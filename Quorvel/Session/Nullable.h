#pragma once

#include <optional>
#include <utility>

namespace Quorvel {

// A value or JSON null. Unlike an absent optional member, which is left out when written, null is
// written as null.
template <typename T>
class Nullable {
public:
    static Nullable some(T value) { return Nullable(std::move(value)); }
    static Nullable null() { return Nullable(); }

    bool isNull() const { return !value_; }
    // The value, or nothing for null.
    const std::optional<T>& value() const { return value_; }
    bool operator==(const Nullable&) const = default;

private:
    Nullable() = default;
    explicit Nullable(T value) : value_(std::move(value)) {}

    std::optional<T> value_;
};

} // namespace Quorvel
