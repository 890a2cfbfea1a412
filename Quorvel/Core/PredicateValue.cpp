#include "Quorvel/Core/PredicateValue.h"

#include <cassert>
#include <cmath>

namespace Quorvel {

PredicateValue PredicateValue::boolean(bool value) {
    PredicateValue result;
    result.value_ = value;
    return result;
}

PredicateValue PredicateValue::integer(std::int64_t value) {
    PredicateValue result;
    result.value_ = value;
    return result;
}

PredicateValue PredicateValue::real(double value) {
    PredicateValue result;
    result.value_ = value;
    return result;
}

PredicateValue PredicateValue::text(std::string value) {
    PredicateValue result;
    result.value_ = std::move(value);
    return result;
}

PredicateValue PredicateValue::borrowedText(std::string_view value) {
    PredicateValue result;
    result.value_ = value;
    return result;
}

PredicateValue PredicateValue::date(Date value) {
    PredicateValue result;
    result.value_ = value;
    return result;
}

PredicateValue PredicateValue::list(List values) {
    PredicateValue result;
    result.value_ = std::move(values);
    return result;
}

PredicateValue::Kind PredicateValue::kind() const {
    switch (value_.index()) {
    case 0: return Kind::none;
    case 1: return Kind::boolean;
    case 2: return Kind::integer;
    case 3: return Kind::real;
    case 4:
    case 5: return Kind::text;
    case 6: return Kind::date;
    default: return Kind::list;
    }
}

bool PredicateValue::isNumber() const {
    const Kind k = kind();
    return k == Kind::boolean || k == Kind::integer || k == Kind::real;
}

bool PredicateValue::booleanValue() const {
    assert(kind() == Kind::boolean);
    return std::get<bool>(value_);
}

std::int64_t PredicateValue::integerValue() const {
    assert(kind() == Kind::integer);
    return std::get<std::int64_t>(value_);
}

double PredicateValue::realValue() const {
    assert(kind() == Kind::real);
    return std::get<double>(value_);
}

std::string_view PredicateValue::textValue() const {
    assert(kind() == Kind::text);
    if (const auto* owned = std::get_if<std::string>(&value_)) return *owned;
    return std::get<std::string_view>(value_);
}

PredicateValue::Date PredicateValue::dateValue() const {
    assert(kind() == Kind::date);
    return std::get<Date>(value_);
}

const PredicateValue::List& PredicateValue::listValue() const {
    assert(kind() == Kind::list);
    return std::get<List>(value_);
}

double PredicateValue::numberAsDouble() const {
    switch (kind()) {
    case Kind::boolean: return std::get<bool>(value_) ? 1 : 0;
    case Kind::integer: return static_cast<double>(std::get<std::int64_t>(value_));
    case Kind::real: return std::get<double>(value_);
    default: assert(false); return 0;
    }
}

bool PredicateValue::operator==(const PredicateValue& other) const {
    const Kind k = kind();
    if (k != other.kind()) return false;
    switch (k) {
    case Kind::none: return true;
    case Kind::boolean: return booleanValue() == other.booleanValue();
    case Kind::integer: return integerValue() == other.integerValue();
    case Kind::real: {
        const double a = realValue(), b = other.realValue();
        return a == b || (std::isnan(a) && std::isnan(b));
    }
    case Kind::text: return textValue() == other.textValue();
    case Kind::date: {
        const double a = dateValue().sinceReferenceDate, b = other.dateValue().sinceReferenceDate;
        return a == b || (std::isnan(a) && std::isnan(b));
    }
    case Kind::list: return listValue() == other.listValue();
    }
    return false;
}

} // namespace Quorvel
