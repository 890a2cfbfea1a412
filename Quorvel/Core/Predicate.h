#pragma once

#include "Quorvel/Core/PredicateValue.h"

#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace Quorvel {

class PredicateKeyPathResolver;

// A condition on an object whose properties are named by key paths, as the predicate editor
// builds it: compound predicates (and, or, not) whose leaves compare two expressions, in practice
// a key path on the left and a constant on the right. Predicates are immutable values; copies
// share their compiled parts, so they can be evaluated from several threads at once.
class Predicate {
public:
    // Raw values are the platform's, as archives store them.
    enum class CompoundType : int { notPredicate = 0, andPredicate = 1, orPredicate = 2 };

    enum class OperatorType : int {
        lessThan = 0,
        lessThanOrEqualTo = 1,
        greaterThan = 2,
        greaterThanOrEqualTo = 3,
        equalTo = 4,
        notEqualTo = 5,
        matches = 6,  // the right side is an ICU regular expression that must match the whole text
        like = 7,     // the right side is a pattern where ? is one character and * any run
        beginsWith = 8,
        endsWith = 9,
        contains = 99,
    };

    // How a list-valued left side is compared: `any` holds when some element passes, `all` when
    // every element does; `direct` compares the value itself.
    enum class Modifier : int { direct = 0, all = 1, any = 2 };

    // The comparison options; archives store them as bits 1 and 2.
    struct Options {
        bool caseInsensitive = false;
        bool diacriticInsensitive = false;
        bool operator==(const Options&) const = default;
    };

    // One side of a comparison: a key path of the evaluated object, or a constant.
    class Expression {
    public:
        static Expression keyPath(std::string keyPath);
        static Expression constant(PredicateValue value);

        bool isKeyPath() const { return isKeyPath_; }
        const std::string& keyPath() const { return keyPath_; }     // only for key paths
        const PredicateValue& constantValue() const { return value_; }  // only for constants

        bool operator==(const Expression& other) const;

    private:
        bool isKeyPath_ = false;
        std::string keyPath_;
        PredicateValue value_;
    };

    struct Compound {
        CompoundType type = CompoundType::andPredicate;
        std::vector<Predicate> subpredicates;
        bool operator==(const Compound&) const = default;
    };

    class Comparison {
    public:
        Comparison(Expression left, OperatorType operatorType, Expression right, Modifier modifier, Options options);

        const Expression& left() const { return left_; }
        const Expression& right() const { return right_; }
        OperatorType operatorType() const { return operatorType_; }
        Modifier modifier() const { return modifier_; }
        Options options() const { return options_; }

        bool operator==(const Comparison& other) const;

        // The constant right side folded and compiled once; opaque outside the evaluator.
        struct Prepared;
        const Prepared* prepared() const { return prepared_.get(); }

    private:
        Expression left_;
        OperatorType operatorType_;
        Expression right_;
        Modifier modifier_;
        Options options_;
        std::shared_ptr<const Prepared> prepared_;
    };

    static Predicate compound(CompoundType type, std::vector<Predicate> subpredicates);
    static Predicate andPredicate(std::vector<Predicate> subpredicates) { return compound(CompoundType::andPredicate, std::move(subpredicates)); }
    static Predicate orPredicate(std::vector<Predicate> subpredicates) { return compound(CompoundType::orPredicate, std::move(subpredicates)); }
    // True when none of the subpredicates holds (one subpredicate: its negation), as the predicate
    // editor's "none" rows mean.
    static Predicate notPredicate(std::vector<Predicate> subpredicates) { return compound(CompoundType::notPredicate, std::move(subpredicates)); }
    static Predicate comparison(Expression left, OperatorType operatorType, Expression right, Modifier modifier, Options options);
    // A direct comparison without options.
    static Predicate comparison(Expression left, OperatorType operatorType, Expression right);

    bool isCompound() const { return std::holds_alternative<Compound>(node_); }
    const Compound* asCompound() const { return std::get_if<Compound>(&node_); }
    const Comparison* asComparison() const { return std::get_if<Comparison>(&node_); }

    // The predicate's verdict on the object. A key path the object does not know makes the whole
    // predicate false (and is logged once per key path), whatever else it says; so does a
    // regular expression that does not compile.
    bool evaluate(const PredicateKeyPathResolver& object) const;

    // The key paths on the left of every comparison, at any depth.
    std::set<std::string> comparisonKeyPaths() const;

    // The platform's predicate format text, for example
    // `request.url.host CONTAINS[cd] "example" AND response.statusCode >= 400`.
    std::string format() const;

    bool operator==(const Predicate&) const = default;

private:
    explicit Predicate(Compound compound) : node_(std::move(compound)) {}
    explicit Predicate(Comparison comparison) : node_(std::move(comparison)) {}

    std::variant<Compound, Comparison> node_;
};

} // namespace Quorvel
