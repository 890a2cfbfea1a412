/*
 * Evaluates a tree of comparisons and compounds against an object that answers key paths, and
 * writes the same tree out as format text. Evaluation walks the tree recursively: each comparison
 * resolves its two operands, applies its modifier and compares the values under its folding
 * options, and compounds combine the outcomes. Outcomes have three states, so that an unknown key
 * path or a broken pattern fails the whole predicate, even below a NOT. A constant text on the
 * right side is folded or compiled once, when the comparison is built, and reused by later
 * evaluations.
 */
#include "Quorvel/Core/Predicate.h"

#include "CoreTolvan/HTTP/TextEncoding.h"
#include "CoreTolvan/Util/Log.h"
#include "Quorvel/Core/PredicateKeyPathResolver.h"
#include "Quorvel/Core/RegularExpression.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

namespace Quorvel {

namespace {

using Options = Predicate::Options;
using OperatorType = Predicate::OperatorType;

// MARK: - Text folding

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text as the options compare it: canonical composition (so that equivalent sequences
// compare equal), case folding for [c], marks removed for [d].
std::string fold(std::string_view text, Options options) {
    // ASCII text is already composed and carries no marks, so lowering A to Z is all the folding
    // it can need and ICU is not called.
    if (isAscii(text)) {
        std::string result(text);
        if (options.caseInsensitive) {
            for (char& c : result) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return result;
    }
    // ICU counts lengths in 32 bits. A longer text is compared as it stands, without folding.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);

    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // Decomposition splits a letter from its marks: U+00E9 becomes "e" and U+0301, and dropping
    // the second leaves "e". Only non-spacing marks are dropped.
    if (options.diacriticInsensitive) {
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        if (U_SUCCESS(status)) {
            const icu::UnicodeString decomposed = nfd->normalize(unicode, status);
            if (U_SUCCESS(status)) {
                icu::UnicodeString stripped;
                for (std::int32_t i = 0; i < decomposed.length();) {
                    const UChar32 c = decomposed.char32At(i);
                    if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
                    // A character beyond the basic plane takes two UTF-16 units, so the step
                    // depends on the character just read.
                    i += U16_LENGTH(c);
                }
                unicode = stripped;
            }
        }
        // ICU calls do nothing when handed a failed status. Resetting it lets the composition
        // below run even if the marks could not be removed.
        status = U_ZERO_ERROR;
    }
    // Full case folding may change the length: U+00DF becomes "ss", so it compares equal to "SS".
    if (options.caseInsensitive) unicode.foldCase();
    // Composition comes last because the steps before it can leave decomposed sequences; both
    // sides must end in the same form to compare byte by byte.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(unicode, status);
        if (U_SUCCESS(status)) unicode = composed;
    }
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

// Folded text that refers to the original when folding changes nothing (ASCII without [c]),
// which spares copying large bodies.
class FoldedText {
public:
    // In the first case the view points into the caller's text, which must then outlive this
    // object.
    FoldedText(std::string_view text, Options options) {
        if (!options.caseInsensitive && isAscii(text)) {
            view_ = text;
        } else {
            storage_ = fold(text, options);
            view_ = storage_;
        }
    }
    // A copy's view would still point into the storage of the object it was copied from, so
    // copying is ruled out.
    FoldedText(const FoldedText&) = delete;
    FoldedText& operator=(const FoldedText&) = delete;
    std::string_view view() const { return view_; }

private:
    std::string storage_;
    std::string_view view_;
};

// Splits UTF-8 into code points, so that a `?` in a LIKE pattern stands for one code point and not
// one byte. An ill-formed sequence becomes U+FFFD instead of ending the conversion. The byte count
// is an upper bound for the reservation.
std::u32string codePoints(std::string_view text) {
    std::u32string result;
    result.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::int32_t c = CoreTolvan::nextUTF8Character(bytes, i, text.size());
        result.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return result;
}

// LIKE: ? is one character, * any run of characters (none included); everything else literal.
bool likeMatches(const std::u32string& text, const std::u32string& pattern) {
    // Greedy matching that remembers just the latest star. Text "abcbd" with pattern "a*bd": the
    // star first takes nothing, "b" matches, then "c" fails against "d". The star grows until it
    // holds "bc", and "bd" matches the rest. Earlier stars need no second try, as they already
    // took the shortest run that works.
    std::size_t t = 0, p = 0;
    std::size_t starPattern = std::u32string::npos, starText = 0;
    while (t < text.size()) {
        // A star in the pattern is excluded from the literal test, so a star in the text cannot
        // use it up as an ordinary character.
        if (p < pattern.size() && (pattern[p] == U'?' || (pattern[p] != U'*' && pattern[p] == text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == U'*') {
            starPattern = p++;
            starText = t;
        } else if (starPattern != std::u32string::npos) {
            // Mismatch after a star: let the star take one more character and restart right behind
            // it.
            p = starPattern + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    // The text is used up here, so only trailing stars, which may stand for nothing, can be left
    // over in a match.
    return p == pattern.size();
}

// MARK: - Logging once

// Whether this is the first report of the key. Files may name any number of odd key paths; past
// a bound, nothing more is remembered or logged.
bool firstReport(const std::string& key) {
    // The set is shared by all threads that evaluate predicates, hence the lock around both the
    // size check and the insertion.
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard lock(mutex);
    if (reported.size() >= 1000) return false;
    return reported.insert(key).second;
}

void reportUnknownKeyPath(const std::string& keyPath) {
    // The prefix keeps key paths and patterns apart in the shared set, so the same text can be
    // reported once as each.
    if (firstReport("keyPath\n" + keyPath))
        CoreTolvan::log("Predicate names the key path \"%s\", which flows do not have; the predicate matches nothing", keyPath.c_str());
}

void reportInvalidPattern(std::string_view pattern, const std::string& reason) {
    // The whole pattern is the key, while the log line shows at most its first 200 bytes.
    if (firstReport("regex\n" + std::string(pattern)))
        CoreTolvan::log("Predicate holds the regular expression \"%.*s\", which does not compile (%s); the predicate matches nothing",
                        static_cast<int>(std::min<std::size_t>(pattern.size(), 200)), pattern.data(), reason.c_str());
}

// MARK: - Format text

constexpr std::array reservedWords = {
    "AND", "OR", "IN", "NOT", "ALL", "ANY", "SOME", "NONE", "LIKE", "CASEINSENSITIVE", "CI", "MATCHES", "CONTAINS",
    "BEGINSWITH", "ENDSWITH", "BETWEEN", "NULL", "NIL", "SELF", "TRUE", "YES", "FALSE", "NO", "FIRST", "LAST", "SIZE",
    "ANYKEY", "SUBQUERY", "FETCH", "CAST", "TRUEPREDICATE", "FALSEPREDICATE",
};

// Compares without regard to ASCII case, so "size" is found as "SIZE". The lengths are compared
// first because `std::equal` takes no end for the second range and would read past a shorter word.
bool isReservedWord(std::string_view word) {
    return std::any_of(reservedWords.begin(), reservedWords.end(), [&](std::string_view reserved) {
        return reserved.size() == word.size() && std::equal(word.begin(), word.end(), reserved.begin(), [](char a, char b) {
                   return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
               });
    });
}

// Components that are reserved words get the "#" the syntax asks for ("request.body.#size").
std::string formatKeyPath(std::string_view keyPath) {
    std::string result;
    std::size_t start = 0;
    for (;;) {
        // Each component is tested as a whole: "first" gets the mark, "firstLine" does not.
        // Without a dot, the rest of the path is the last component.
        const std::size_t dot = keyPath.find('.', start);
        const std::string_view component = keyPath.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (isReservedWord(component)) result += '#';
        result += component;
        if (dot == std::string_view::npos) break;
        result += '.';
        start = dot + 1;
    }
    return result;
}

// `std::to_chars` gives the shortest digits that read back as the same double and ignores the
// locale, so the decimal separator stays a point. It has no say over NaN and infinities here,
// which are spelled out first.
std::string formatReal(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string("0");
}

std::string formatValue(const PredicateValue& value) {
    switch (value.kind()) {
    case PredicateValue::Kind::none: return "nil";
    case PredicateValue::Kind::boolean: return value.booleanValue() ? "YES" : "NO";
    case PredicateValue::Kind::integer: return std::to_string(value.integerValue());
    case PredicateValue::Kind::real: return formatReal(value.realValue());
    // Quotes and backslashes are escaped so that they cannot end the literal early: the text a"b
    // is written "a\"b". Other bytes, UTF-8 included, pass unchanged.
    case PredicateValue::Kind::text: {
        std::string result = "\"";
        for (char c : value.textValue()) {
            switch (c) {
            case '"': result += "\\\""; break;
            case '\\': result += "\\\\"; break;
            case '\n': result += "\\n"; break;
            case '\r': result += "\\r"; break;
            case '\t': result += "\\t"; break;
            default: result += c;
            }
        }
        return result + "\"";
    }
    case PredicateValue::Kind::date: return "CAST(" + formatReal(value.dateValue().sinceReferenceDate) + ", \"NSDate\")";
    case PredicateValue::Kind::list: {
        std::string result = "{";
        bool first = true;
        // Items are formatted by the same function, so nested lists come out as nested braces; an
        // empty list gives "{}".
        for (const PredicateValue& item : value.listValue()) {
            if (!first) result += ", ";
            first = false;
            result += formatValue(item);
        }
        return result + "}";
    }
    }
    return "nil";
}

std::string formatExpression(const Predicate::Expression& expression) {
    return expression.isKeyPath() ? formatKeyPath(expression.keyPath()) : formatValue(expression.constantValue());
}

const char* operatorSymbol(OperatorType type) {
    switch (type) {
    case OperatorType::lessThan: return "<";
    case OperatorType::lessThanOrEqualTo: return "<=";
    case OperatorType::greaterThan: return ">";
    case OperatorType::greaterThanOrEqualTo: return ">=";
    case OperatorType::equalTo: return "==";
    case OperatorType::notEqualTo: return "!=";
    case OperatorType::matches: return "MATCHES";
    case OperatorType::like: return "LIKE";
    case OperatorType::beginsWith: return "BEGINSWITH";
    case OperatorType::endsWith: return "ENDSWITH";
    case OperatorType::contains: return "CONTAINS";
    }
    return "==";
}

} // namespace

// MARK: - Expression

Predicate::Expression Predicate::Expression::keyPath(std::string keyPath) {
    Expression expression;
    expression.isKeyPath_ = true;
    expression.keyPath_ = std::move(keyPath);
    return expression;
}

Predicate::Expression Predicate::Expression::constant(PredicateValue value) {
    Expression expression;
    expression.value_ = std::move(value);
    return expression;
}

bool Predicate::Expression::operator==(const Expression& other) const {
    // A key path and a text constant of the same spelling are different expressions. After this
    // check only the member that is in use is compared.
    if (isKeyPath_ != other.isKeyPath_) return false;
    return isKeyPath_ ? keyPath_ == other.keyPath_ : value_ == other.value_;
}

// MARK: - Comparison

// What a constant right side becomes once, instead of at every evaluation.
struct Predicate::Comparison::Prepared {
    // The operator decides which member is filled: MATCHES sets the expression or its error, LIKE
    // the pattern, and the other operators the folded text. Reading a member that belongs to
    // another operator yields an empty value.
    std::string foldedText;
    std::u32string likePattern;
    std::optional<RegularExpression> expression;
    std::string expressionError;
};

namespace {

std::optional<RegularExpression> compileForMatches(std::string_view pattern, Options options, std::string* error) {
    // Only [c] is passed to the expression, as a compile option. [d] cannot be expressed there and
    // is dealt with on the text at evaluation.
    return RegularExpression::make(std::string(pattern), options.caseInsensitive ? RegularExpression::Options{RegularExpression::caseInsensitive} : RegularExpression::Options{0}, error);
}

} // namespace

Predicate::Comparison::Comparison(Expression left, OperatorType operatorType, Expression right, Modifier modifier, Options options)
    : left_(std::move(left)), operatorType_(operatorType), right_(std::move(right)), modifier_(modifier), options_(options) {
    // Without a constant text on the right, `prepared_` stays null, and evaluation takes that as
    // the sign to fold or compile the right side itself.
    if (right_.isKeyPath() || !right_.constantValue().isText()) return;
    const std::string_view text = right_.constantValue().textValue();
    auto prepared = std::make_shared<Prepared>();
    switch (operatorType_) {
    // A pattern that does not compile is no error yet. Its message is kept and reported when the
    // comparison is evaluated.
    case OperatorType::matches: prepared->expression = compileForMatches(text, options_, &prepared->expressionError); break;
    case OperatorType::like: prepared->likePattern = codePoints(fold(text, options_)); break;
    default: prepared->foldedText = fold(text, options_); break;
    }
    prepared_ = std::move(prepared);
}

bool Predicate::Comparison::operator==(const Comparison& other) const {
    // The prepared data is left out because it follows from the operator, the right side and the
    // options, which are compared.
    return left_ == other.left_ && operatorType_ == other.operatorType_ && right_ == other.right_ && modifier_ == other.modifier_
        && options_ == other.options_;
}

// MARK: - Evaluation

namespace {

// The outcome of one node: `invalid` aborts the whole evaluation (an unknown key path, a
// pattern that does not compile), as the platform's evaluation would stop with an exception.
enum class Verdict { no, yes, invalid };

Verdict verdictOf(bool value) { return value ? Verdict::yes : Verdict::no; }

int compareNumbers(const PredicateValue& left, const PredicateValue& right) {
    // Integers are not turned into doubles, which would merge large neighbours: 9007199254740993
    // and 9007199254740992 become the same double.
    if (left.kind() == PredicateValue::Kind::integer && right.kind() == PredicateValue::Kind::integer) {
        const auto a = left.integerValue(), b = right.integerValue();
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    const double a = left.numberAsDouble(), b = right.numberAsDouble();
    // With 2 as the result, a NaN fails all four ordering operators and ==, and satisfies !=.
    if (std::isnan(a) || std::isnan(b)) return 2;  // unordered
    return a < b ? -1 : (a > b ? 1 : 0);
}

struct ComparisonContext {
    const Predicate::Comparison& comparison;
    const Predicate::Comparison::Prepared* prepared;  // when the right side is constant text

    Options options() const { return comparison.options(); }

    // The right side folded: prepared once for a constant, else folded now into `storage`.
    std::string_view foldedRight(std::string_view right, std::optional<FoldedText>& storage) const {
        // With a prepared constant the argument is ignored, so this may be called only for the
        // constant itself, not for a part of a list. MATCHES and LIKE do not come this way, as
        // their `foldedText` is empty.
        if (prepared) return prepared->foldedText;
        // The returned view may point into `storage`, so the caller has to keep that alive as long
        // as it uses the view.
        return storage.emplace(right, options()).view();
    }
};

bool valuesEqual(const PredicateValue& left, const PredicateValue& right, const ComparisonContext& context);

// -1, 0, 1, or 2 when the two have no order.
int order(const PredicateValue& left, const PredicateValue& right, const ComparisonContext& context) {
    if (left.isNumber() && right.isNumber()) return compareNumbers(left, right);
    if (left.isText() && right.isText()) {
        std::optional<FoldedText> rightStorage;
        // Folded texts are compared byte by byte, which for UTF-8 is the order of code points, not
        // a language's sorting order. The temporary on the left lives until the comparison is
        // done.
        const int result = FoldedText(left.textValue(), context.options()).view().compare(context.foldedRight(right.textValue(), rightStorage));
        return result < 0 ? -1 : (result > 0 ? 1 : 0);
    }
    if (left.kind() == PredicateValue::Kind::date && right.kind() == PredicateValue::Kind::date) {
        const double a = left.dateValue().sinceReferenceDate, b = right.dateValue().sinceReferenceDate;
        if (std::isnan(a) || std::isnan(b)) return 2;
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    // Values of different kinds, such as a text and a number, have no order and are not converted:
    // the text "200" does not equal the number 200.
    return 2;
}

bool valuesEqual(const PredicateValue& left, const PredicateValue& right, const ComparisonContext& context) {
    // An absent value equals only another absent value. So `== nil` finds what is missing, and
    // `!=` with any present value is true for it.
    if (left.isNone() || right.isNone()) return left.isNone() && right.isNone();
    if (left.isList() && right.isList()) {
        const auto& a = left.listValue();
        const auto& b = right.listValue();
        // Lists are equal only with the same length and equal elements in the same order.
        if (a.size() != b.size()) return false;
        // Elements are folded on their own; the prepared constant applies to text only.
        const ComparisonContext plain{context.comparison, nullptr};
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!valuesEqual(a[i], b[i], plain)) return false;
        }
        return true;
    }
    return order(left, right, context) == 0;
}

Verdict compareValues(const PredicateValue& left, const PredicateValue& right, const ComparisonContext& context) {
    const OperatorType type = context.comparison.operatorType();
    switch (type) {
    case OperatorType::equalTo: return verdictOf(valuesEqual(left, right, context));
    case OperatorType::notEqualTo: return verdictOf(!valuesEqual(left, right, context));
    // The ordering operators test for exact results. A test such as "greater than 0" would take
    // the 2 of an unordered pair for "greater".
    case OperatorType::lessThan: return verdictOf(order(left, right, context) == -1);
    case OperatorType::lessThanOrEqualTo: {
        const int result = order(left, right, context);
        return verdictOf(result == -1 || result == 0);
    }
    case OperatorType::greaterThan: return verdictOf(order(left, right, context) == 1);
    case OperatorType::greaterThanOrEqualTo: {
        const int result = order(left, right, context);
        return verdictOf(result == 1 || result == 0);
    }
    default: break;
    }

    // A list compared directly: CONTAINS asks whether it holds the value.
    if (type == OperatorType::contains && left.isList()) {
        const ComparisonContext plain{context.comparison, nullptr};
        const auto& items = left.listValue();
        // This is equality with an element, not a search inside it: a list holding "abc" does not
        // contain "ab", while the text "abc" does.
        return verdictOf(std::any_of(items.begin(), items.end(), [&](const PredicateValue& item) { return valuesEqual(item, right, plain); }));
    }
    // The wrong kind of operand, an absent value included, is an ordinary no and not an invalid
    // result, so a NOT around it gives yes. The check comes before the pattern is looked at.
    if (!left.isText() || !right.isText()) return Verdict::no;

    const std::string_view rightText = right.textValue();
    switch (type) {
    case OperatorType::matches: {
        const RegularExpression* expression = nullptr;
        std::optional<RegularExpression> compiled;
        std::string error;
        // Prepared data without an expression means that compiling failed earlier; it is not tried
        // again.
        if (context.prepared) {
            if (context.prepared->expression) expression = &*context.prepared->expression;
            else error = context.prepared->expressionError;
        } else {
            // The pattern came from a key path and may differ for each object, so it is compiled
            // at every evaluation.
            compiled = compileForMatches(rightText, context.options(), &error);
            if (compiled) expression = &*compiled;
        }
        if (!expression) {
            reportInvalidPattern(rightText, error);
            return Verdict::invalid;
        }
        // Case is left to the expression; marks are removed from the text only.
        const Options marksOnly{false, context.options().diacriticInsensitive};
        // Without [d] the text goes to the expression untouched, which avoids folding or copying
        // it.
        if (!marksOnly.diacriticInsensitive) return verdictOf(expression->matchesWholeText(left.textValue()));
        return verdictOf(expression->matchesWholeText(FoldedText(left.textValue(), marksOnly).view()));
    }
    case OperatorType::like: {
        // Both sides are folded the same way before they are split into characters. The wildcards
        // are ASCII signs that folding leaves alone.
        const std::u32string pattern = context.prepared ? context.prepared->likePattern : codePoints(fold(rightText, context.options()));
        return verdictOf(likeMatches(codePoints(fold(left.textValue(), context.options())), pattern));
    }
    case OperatorType::beginsWith:
    case OperatorType::endsWith:
    case OperatorType::contains: {
        // An empty needle is found nowhere, as with the platform's string search.
        std::optional<FoldedText> rightStorage;
        const std::string_view needle = context.foldedRight(rightText, rightStorage);
        // Tested after folding, since a needle made up only of marks becomes empty under [d]. The
        // standard string functions would find an empty needle in any text.
        if (needle.empty()) return Verdict::no;
        // Held in a variable because `haystack` may point into its storage.
        const FoldedText folded(left.textValue(), context.options());
        const std::string_view haystack = folded.view();
        if (type == OperatorType::beginsWith) return verdictOf(haystack.starts_with(needle));
        if (type == OperatorType::endsWith) return verdictOf(haystack.ends_with(needle));
        return verdictOf(haystack.find(needle) != std::string::npos);
    }
    default: return Verdict::no;
    }
}

// One side of a comparison: the constant itself, or the value the object answered.
class Operand {
public:
    // False when the object does not know the key path.
    bool resolve(const Predicate::Expression& expression, const PredicateKeyPathResolver& object) {
        if (!expression.isKeyPath()) {
            // A constant is referred to and not copied, so the predicate must outlive the operand.
            // `value_` may also point into this object's own `resolved_`, so an operand must not
            // be copied once it is resolved.
            value_ = &expression.constantValue();
            return true;
        }
        resolved_ = object.valueForKeyPath(expression.keyPath());
        // An empty optional means that the key path does not exist, unlike a value of kind none,
        // which is a known path without a value at present.
        if (!resolved_) {
            reportUnknownKeyPath(expression.keyPath());
            return false;
        }
        value_ = &*resolved_;
        return true;
    }
    // Valid only after `resolve` has returned true; until then the pointer is null.
    const PredicateValue& operator*() const { return *value_; }
    const PredicateValue* operator->() const { return value_; }

private:
    std::optional<PredicateValue> resolved_;
    const PredicateValue* value_ = nullptr;
};

} // namespace

namespace {

// Declared ahead because compounds evaluate their subpredicates through it, and it in turn calls
// the compound evaluation.
Verdict evaluateNode(const Predicate& predicate, const PredicateKeyPathResolver& object);

Verdict evaluateComparison(const Predicate::Comparison& comparison, const Predicate::Comparison::Prepared* prepared,
                           const PredicateKeyPathResolver& object) {
    Operand left, right;
    // Both sides are resolved before any comparing, so an unknown key path on the right makes the
    // result invalid even if the left value is absent.
    if (!left.resolve(comparison.left(), object) || !right.resolve(comparison.right(), object)) return Verdict::invalid;

    const ComparisonContext context{comparison, prepared};
    if (comparison.modifier() == Predicate::Modifier::direct) return compareValues(*left, *right, context);

    // ANY and ALL test the elements of a list; a single value counts as a list of one, and an
    // absent one (no response yet) passes neither.
    if (left->isNone()) return Verdict::no;
    // Only a single value is copied into a list of its own; an existing list is used in place.
    const PredicateValue::List single = left->isList() ? PredicateValue::List{} : PredicateValue::List{*left};
    const PredicateValue::List& items = left->isList() ? left->listValue() : single;
    const bool wantAll = comparison.modifier() == Predicate::Modifier::all;
    // With items 404 and 200 and `== 200`, ANY goes past 404 and stops with yes at 200, while ALL
    // stops with no at 404.
    for (const PredicateValue& item : items) {
        const Verdict verdict = compareValues(item, *right, context);
        if (verdict == Verdict::invalid) return verdict;
        if (wantAll && verdict == Verdict::no) return Verdict::no;
        if (!wantAll && verdict == Verdict::yes) return Verdict::yes;
    }
    // Reached when no item decided the matter. For an empty list this gives yes for ALL and no for
    // ANY.
    return verdictOf(wantAll);
}

Verdict evaluateCompound(const Predicate::Compound& compound, const PredicateKeyPathResolver& object) {
    // Every subpredicate is evaluated, so that one naming an unknown key path spoils the result
    // whatever the others say.
    bool anyYes = false, anyNo = false;
    for (const Predicate& subpredicate : compound.subpredicates) {
        const Verdict verdict = evaluateNode(subpredicate, object);
        // An invalid outcome is the one thing that ends the loop early; a yes or no does not, even
        // where it already settles the compound.
        if (verdict == Verdict::invalid) return verdict;
        (verdict == Verdict::yes ? anyYes : anyNo) = true;
    }
    // Without subpredicates AND and NOT give yes and OR gives no. NOT with several gives yes only
    // if none of them does, that is, NOT (a OR b).
    switch (compound.type) {
    case Predicate::CompoundType::andPredicate: return verdictOf(!anyNo);
    case Predicate::CompoundType::orPredicate: return verdictOf(anyYes);
    case Predicate::CompoundType::notPredicate: return verdictOf(!anyYes);
    }
    return Verdict::no;
}

} // namespace

Predicate Predicate::compound(CompoundType type, std::vector<Predicate> subpredicates) {
    return Predicate(Compound{type, std::move(subpredicates)});
}

Predicate Predicate::comparison(Expression left, OperatorType operatorType, Expression right, Modifier modifier, Options options) {
    return Predicate(Comparison(std::move(left), operatorType, std::move(right), modifier, options));
}

Predicate Predicate::comparison(Expression left, OperatorType operatorType, Expression right) {
    return comparison(std::move(left), operatorType, std::move(right), Modifier::direct, Options());
}

namespace {

Verdict evaluateNode(const Predicate& predicate, const PredicateKeyPathResolver& object) {
    if (const auto* compound = predicate.asCompound()) return evaluateCompound(*compound, object);
    // A node that is no compound has to be a comparison; the pointer is used without a check on
    // the strength of that.
    const auto& comparison = *predicate.asComparison();
    return evaluateComparison(comparison, comparison.prepared(), object);
}

} // namespace

bool Predicate::evaluate(const PredicateKeyPathResolver& object) const {
    // Invalid becomes false only here, at the top. Were it turned into no further down, a NOT
    // above it would make the predicate match.
    return evaluateNode(*this, object) == Verdict::yes;
}

// MARK: - Key paths and format

std::set<std::string> Predicate::comparisonKeyPaths() const {
    std::set<std::string> keyPaths;
    if (const auto* compound = asCompound()) {
        // `merge` moves over the paths not yet in the set; duplicates stay behind in the temporary
        // and vanish with it.
        for (const Predicate& subpredicate : compound->subpredicates) keyPaths.merge(subpredicate.comparisonKeyPaths());
    } else if (const auto* comparison = asComparison(); comparison && comparison->left().isKeyPath()) {
        keyPaths.insert(comparison->left().keyPath());
    }
    return keyPaths;
}

namespace {

std::string formatNode(const Predicate& predicate, bool nested) {
    if (const auto* comparison = predicate.asComparison()) {
        std::string result;
        if (comparison->modifier() == Predicate::Modifier::any) result += "ANY ";
        if (comparison->modifier() == Predicate::Modifier::all) result += "ALL ";
        result += formatExpression(comparison->left());
        result += ' ';
        result += operatorSymbol(comparison->operatorType());
        const Options options = comparison->options();
        // The options follow the operator directly, as in `==[c]` or `CONTAINS[cd]`; without
        // options there are no brackets.
        if (options.caseInsensitive || options.diacriticInsensitive) {
            result += '[';
            if (options.caseInsensitive) result += 'c';
            if (options.diacriticInsensitive) result += 'd';
            result += ']';
        }
        result += ' ';
        result += formatExpression(comparison->right());
        return result;
    }

    const auto& compound = *predicate.asCompound();
    const auto& subs = compound.subpredicates;
    auto join = [&](const char* separator) {
        std::string result;
        for (std::size_t i = 0; i < subs.size(); ++i) {
            if (i) result += separator;
            // Parts are formatted as nested, so an AND inside an OR gets parentheses: a OR (b AND
            // c).
            result += formatNode(subs[i], true);
        }
        return result;
    };
    switch (compound.type) {
    case Predicate::CompoundType::notPredicate:
        // The texts for empty compounds agree with what `evaluateCompound` returns for them.
        if (subs.empty()) return "TRUEPREDICATE";
        if (subs.size() == 1) return std::string("NOT ").append(formatNode(subs.front(), true));
        // Several parts below one NOT are joined with OR, because evaluation says yes only when
        // none of them holds.
        return std::string("NOT (").append(join(" OR ")).append(")");
    case Predicate::CompoundType::andPredicate:
    case Predicate::CompoundType::orPredicate: {
        const bool isAnd = compound.type == Predicate::CompoundType::andPredicate;
        if (subs.empty()) return isAnd ? "TRUEPREDICATE" : "FALSEPREDICATE";
        // A compound of one part adds nothing, so the part is written in its place and inherits
        // `nested`: an AND holding just (a OR b) gives a OR b at the top level, and the
        // parentheses return further down.
        if (subs.size() == 1) return formatNode(subs.front(), nested);
        const std::string text = join(isAnd ? " AND " : " OR ");
        return nested ? "(" + text + ")" : text;
    }
    }
    return "TRUEPREDICATE";
}

} // namespace

// The outermost node is not nested, so the whole text gets no parentheses around it.
std::string Predicate::format() const { return formatNode(*this, false); }

} // namespace Quorvel
