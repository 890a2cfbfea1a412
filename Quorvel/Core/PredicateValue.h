#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Quorvel {

// A value a predicate works with: a constant of a comparison, or what an object answers for a
// key path. Numbers keep whether they are whole or real, and booleans stay booleans, so that an
// archived constant comes back as the same kind of number.
class PredicateValue {
public:
    using List = std::vector<PredicateValue>;

    // A moment as seconds since 2001-01-01 00:00:00 UTC, the form of session files and archives.
    struct Date {
        double sinceReferenceDate = 0;
        auto operator<=>(const Date&) const = default;
    };

    enum class Kind { none, boolean, integer, real, text, date, list };

    PredicateValue() = default;  // none

    static PredicateValue none() { return {}; }
    static PredicateValue boolean(bool value);
    static PredicateValue integer(std::int64_t value);
    static PredicateValue real(double value);
    static PredicateValue text(std::string value);
    // Text owned by the answering object, which must keep it alive while the predicate is
    // evaluated; it spares copying large bodies for every test. Equal to owned text of the same
    // characters.
    static PredicateValue borrowedText(std::string_view value);
    static PredicateValue date(Date value);
    static PredicateValue list(List values);

    Kind kind() const;
    bool isNone() const { return kind() == Kind::none; }
    // Booleans count as numbers (0 and 1) in comparisons, as the platform's numbers do.
    bool isNumber() const;
    bool isText() const { return kind() == Kind::text; }
    bool isList() const { return kind() == Kind::list; }

    // Accessors for the value of the matching kind; asking for another kind is a programming
    // error (checked with an assertion).
    bool booleanValue() const;
    std::int64_t integerValue() const;
    double realValue() const;
    std::string_view textValue() const;
    Date dateValue() const;
    const List& listValue() const;

    // The number as a double (booleans give 0 or 1); only for `isNumber()` values.
    double numberAsDouble() const;

    // Same kind and same value: the identity of values, not how a predicate compares them.
    // Borrowed and owned text compare alike; NaN equals NaN.
    bool operator==(const PredicateValue& other) const;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, std::string_view, Date, List> value_;
};

} // namespace Quorvel
