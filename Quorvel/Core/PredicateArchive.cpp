/*
 * Converts a Predicate tree to the keyed-archive object graph of the platform's NSPredicate
 * classes and back. Encoder walks the tree depth first, reserving a uid for a node before writing
 * what it refers to, and hands back the uid of the root. Decoder follows uids from a root and
 * rebuilds the tree, choosing each case by class name and throwing a DecodingError for what it
 * cannot represent. The class names, expression types and option bits defined at the top serve
 * both directions, so a change to one of them alters what is written as well as what is accepted.
 */
#include "Quorvel/Core/PredicateArchive.h"

#include <optional>
#include <string>

namespace Quorvel {

namespace {

using Uid = KeyedArchive::Uid;
using Reader = KeyedArchive::Reader;
using Writer = KeyedArchive::Writer;
using Error = KeyedArchive::DecodingError;
using OperatorType = Predicate::OperatorType;

// NSExpressionType values.
constexpr std::int64_t constantValueExpressionType = 0;
constexpr std::int64_t evaluatedObjectExpressionType = 1;
constexpr std::int64_t keyPathExpressionType = 3;
constexpr std::int64_t keyPathSpecifierExpressionType = 10;

// Written by the encoder and compared by the decoder, which also accepts valueForKey: in its
// place.
constexpr const char* keyPathSelector = "valueForKeyPath:";

// The platform's options bits of a comparison.
constexpr std::int64_t caseInsensitiveOption = 1;
constexpr std::int64_t diacriticInsensitiveOption = 2;

// Each chain names an object's class first and then its superclasses up to NSObject. The decoder
// looks only at the class name itself, not at the superclasses.
const std::vector<std::string> compoundChain{"NSCompoundPredicate", "NSPredicate", "NSObject"};
const std::vector<std::string> comparisonChain{"NSComparisonPredicate", "NSPredicate", "NSObject"};
// The key-path class descends from the function-expression class, which is why such an expression
// carries an operand, a selector and arguments.
const std::vector<std::string> keyPathChain{"NSKeyPathExpression", "NSFunctionExpression", "NSExpression", "NSObject"};
const std::vector<std::string> selfChain{"NSSelfExpression", "NSExpression", "NSObject"};
const std::vector<std::string> specifierChain{"NSKeyPathSpecifierExpression", "NSExpression", "NSObject"};
const std::vector<std::string> constantChain{"NSConstantValueExpression", "NSExpression", "NSObject"};
const std::vector<std::string> dateChain{"NSDate", "NSObject"};

// The operator object the platform keeps inside a comparison predicate, one private class per
// kind of operator.
struct OperatorClass {
    const char* name;
    // True when NSStringPredicateOperator belongs in the superclass chain, between the class and
    // NSPredicateOperator.
    bool isStringOperator;
};

// Several operators can share one class: the four orderings use one, equal and not equal another.
// The class alone therefore does not identify the operator, and operatorObject in Encoder writes
// the type beside it. A name added here must also be added to isOperatorClass, or the decoder will
// reject it.
OperatorClass operatorClass(OperatorType type) {
    switch (type) {
    case OperatorType::lessThan:
    case OperatorType::lessThanOrEqualTo:
    case OperatorType::greaterThan:
    case OperatorType::greaterThanOrEqualTo: return {"NSComparisonPredicateOperator", false};
    case OperatorType::equalTo:
    case OperatorType::notEqualTo: return {"NSEqualityPredicateOperator", false};
    case OperatorType::matches: return {"NSMatchingPredicateOperator", true};
    case OperatorType::like: return {"NSLikePredicateOperator", true};
    case OperatorType::beginsWith: return {"NSBeginsWithPredicateOperator", true};
    case OperatorType::endsWith: return {"NSEndsWithPredicateOperator", true};
    case OperatorType::contains: return {"NSInPredicateOperator", false};
    }
    // Reached only if the enum holds a value outside its named operators.
    return {"NSEqualityPredicateOperator", false};
}

// Checks the raw number case by case because the valid values have a gap: 9 is endsWith and 99 is
// contains, while 10 yields nullopt, which operatorFields turns into an unsupportedValue error. A
// plain cast would let such a number through as an OperatorType.
std::optional<OperatorType> operatorTypeOf(std::int64_t raw) {
    switch (raw) {
    case 0: return OperatorType::lessThan;
    case 1: return OperatorType::lessThanOrEqualTo;
    case 2: return OperatorType::greaterThan;
    case 3: return OperatorType::greaterThanOrEqualTo;
    case 4: return OperatorType::equalTo;
    case 5: return OperatorType::notEqualTo;
    case 6: return OperatorType::matches;
    case 7: return OperatorType::like;
    case 8: return OperatorType::beginsWith;
    case 9: return OperatorType::endsWith;
    case 99: return OperatorType::contains;
    default: return std::nullopt;
    }
}

// Accepts the concrete operator classes by exact name; the abstract NSStringPredicateOperator and
// NSPredicateOperator are not among them.
bool isOperatorClass(const std::string& name) {
    static const char* const names[] = {
        "NSComparisonPredicateOperator", "NSEqualityPredicateOperator", "NSMatchingPredicateOperator", "NSLikePredicateOperator",
        "NSBeginsWithPredicateOperator", "NSEndsWithPredicateOperator", "NSInPredicateOperator",
    };
    for (const char* known : names) {
        if (name == known) return true;
    }
    return false;
}

// MARK: - Encoding

class Encoder {
public:
    explicit Encoder(Writer& writer) : writer_(writer) {}

    // Writes the predicate with everything below it and returns its uid. Both uids reserved for a
    // compound, its own and its list's, are placed before the method returns, and so is the single
    // one of a comparison.
    Uid predicate(const Predicate& predicate) {
        const Uid uid = writer_.reserve();
        if (const auto* compound = predicate.asCompound()) {
            auto object = writer_.object(compoundChain);
            object.set("NSCompoundPredicateType", static_cast<std::int64_t>(compound->type));
            // The list's uid is reserved here so the compound can refer to it and be placed before
            // its subpredicates are encoded. The array follows once their uids are known.
            const Uid list = writer_.reserve();
            object.set("NSSubpredicates", list);
            writer_.place(uid, std::move(object));
            KeyedArchive::UidList items;
            // The parameter hides the method of the same name, so the recursive call needs this->.
            // Items keep the order of the subpredicates, and an empty compound gives an empty
            // array.
            for (const Predicate& subpredicate : compound->subpredicates) items.push_back(this->predicate(subpredicate));
            writer_.placeArray(list, items);
            return uid;
        }
        // A predicate holds either a compound or a comparison, so the pointer is not null once the
        // compound case has returned.
        const auto& comparison = *predicate.asComparison();
        auto object = writer_.object(comparisonChain);
        object.set("NSPredicateOperator", operatorObject(comparison));
        object.set("NSLeftExpression", expression(comparison.left()));
        object.set("NSRightExpression", expression(comparison.right()));
        writer_.place(uid, std::move(object));
        return uid;
    }

private:
    // Writes the operator as an object of its own, holding the type, modifier and options. For
    // beginsWith the chain is NSBeginsWithPredicateOperator, NSStringPredicateOperator,
    // NSPredicateOperator, NSObject; for lessThan the string class is left out.
    Uid operatorObject(const Predicate::Comparison& comparison) {
        const OperatorType type = comparison.operatorType();
        const OperatorClass kind = operatorClass(type);
        std::vector<std::string> chain{kind.name};
        if (kind.isStringOperator) chain.push_back("NSStringPredicateOperator");
        chain.push_back("NSPredicateOperator");
        chain.push_back("NSObject");

        auto object = writer_.object(chain);
        object.set("NSOperatorType", static_cast<std::int64_t>(type));
        object.set("NSModifier", static_cast<std::int64_t>(comparison.modifier()));
        // The options combine as bits: case-insensitive alone gives 1, diacritic-insensitive alone
        // 2, both 3, and neither 0, which is still written.
        std::int64_t options = 0;
        if (comparison.options().caseInsensitive) options |= caseInsensitiveOption;
        if (comparison.options().diacriticInsensitive) options |= diacriticInsensitiveOption;
        object.set("NSOptions", options);
        // The comparison and equality classes also say which of their operators they are.
        if (type == OperatorType::equalTo || type == OperatorType::notEqualTo) object.set("NSNegate", type == OperatorType::notEqualTo);
        // Relies on the four ordering operators having the raw values 0 to 3, so this test selects
        // exactly them and greaterThan, for instance, is stored as variant 2.
        if (static_cast<int>(type) <= static_cast<int>(OperatorType::greaterThanOrEqualTo)) object.set("NSVariant", static_cast<std::int64_t>(type));
        return writer_.add(std::move(object));
    }

    // Writes one side of a comparison. A key path takes several entries: the expression, the
    // shared self expression, the selector text, the argument array and the specifier holding the
    // path. A constant takes the expression and its value.
    Uid expression(const Predicate::Expression& expression) {
        const Uid uid = writer_.reserve();
        if (expression.isKeyPath()) {
            // A key path is the function valueForKeyPath: applied to the evaluated object, with the
            // path as a key-path specifier argument.
            auto object = writer_.object(keyPathChain);
            object.set("NSExpressionType", keyPathExpressionType);
            object.set("NSOperand", selfExpression());
            object.set("NSSelectorName", writer_.string(keyPathSelector));
            // Reserved so the expression can be placed before the specifier exists; the
            // one-element array is placed at this uid below.
            const Uid arguments = writer_.reserve();
            object.set("NSArguments", arguments);
            writer_.place(uid, std::move(object));

            auto specifier = writer_.object(specifierChain);
            specifier.set("NSExpressionType", keyPathSpecifierExpressionType);
            specifier.set("NSKeyPath", writer_.string(expression.keyPath()));
            writer_.placeArray(arguments, {writer_.add(std::move(specifier))});
            return uid;
        }
        auto object = writer_.object(constantChain);
        object.set("NSExpressionType", constantValueExpressionType);
        object.set("NSConstantValue", value(expression.constantValue()));
        writer_.place(uid, std::move(object));
        return uid;
    }

    // Creates the evaluated-object expression on first use and returns the same uid afterwards.
    // The cache lives as long as this Encoder, so two PredicateArchive::encode calls on one writer
    // do not share it.
    Uid selfExpression() {
        if (!self_) {
            auto object = writer_.object(selfChain);
            object.set("NSExpressionType", evaluatedObjectExpressionType);
            self_ = writer_.add(std::move(object));
        }
        return *self_;
    }

    // Maps a constant to an archive entry. A value of kind none adds nothing to the writer and is
    // represented by a default Uid; lists recurse and may nest.
    Uid value(const PredicateValue& value) {
        switch (value.kind()) {
        case PredicateValue::Kind::none: return Uid{};
        case PredicateValue::Kind::boolean: return writer_.boolean(value.booleanValue());
        case PredicateValue::Kind::integer: return writer_.integer(value.integerValue());
        case PredicateValue::Kind::real: return writer_.real(value.realValue());
        case PredicateValue::Kind::text: return writer_.string(value.textValue());
        case PredicateValue::Kind::date: {
            auto object = writer_.object(dateChain);
            // NSDate keeps its time as seconds counted from the platform's reference date; the
            // decoder reads the same key back.
            object.set("NS.time", value.dateValue().sinceReferenceDate);
            return writer_.add(std::move(object));
        }
        case PredicateValue::Kind::list: {
            // The list takes its uid before its items are encoded, as the nodes above do.
            const Uid uid = writer_.reserve();
            KeyedArchive::UidList items;
            for (const PredicateValue& item : value.listValue()) items.push_back(this->value(item));
            writer_.placeArray(uid, items);
            return uid;
        }
        }
        return Uid{};
    }

    // Held by reference: the writer must outlive the encoder, and the caller finishes the archive.
    Writer& writer_;
    std::optional<Uid> self_;  // one shared evaluated-object expression, as the platform shares it
};

// MARK: - Decoding

class Decoder {
public:
    explicit Decoder(Reader& reader) : reader_(reader) {}

    // Rebuilds a predicate from its entry, recursing through compounds. Only the two exact class
    // names below are understood; another class fails the whole decoding, so no partial tree is
    // returned.
    Predicate predicate(Uid uid) {
        Reader::Visit visit(reader_, uid);
        const auto object = keyedObject(uid, "a predicate");
        if (object.className() == "NSCompoundPredicate") {
            const std::int64_t rawType = object.requiredInteger("NSCompoundPredicateType");
            // The range is checked before the cast below, so only 0 (not), 1 (and) and 2 (or)
            // become a CompoundType.
            if (rawType < 0 || rawType > 2) throw Error(Error::Kind::damaged, "NSCompoundPredicateType " + std::to_string(rawType));
            std::vector<Predicate> subpredicates;
            const Uid list = object.requiredUid("NSSubpredicates");
            // A null reference instead of an array is read as a compound without subpredicates.
            if (!list.isNull()) {
                Reader::Visit listVisit(reader_, list);
                for (Uid item : reader_.arrayItems(list)) subpredicates.push_back(predicate(item));
            }
            return Predicate::compound(static_cast<Predicate::CompoundType>(rawType), std::move(subpredicates));
        }
        if (object.className() == "NSComparisonPredicate") {
            // A custom selector has no counterpart in OperatorType, so the comparison is refused
            // rather than read with a different meaning.
            if (object.has("NSCustomSelector")) throw Error(Error::Kind::unsupportedValue, "comparison with a custom selector");
            Predicate::Expression left = expression(object.requiredUid("NSLeftExpression"));
            Predicate::Expression right = expression(object.requiredUid("NSRightExpression"));
            // The operator is either an object of its own, as the encoder writes it, or a set of
            // fields directly on the comparison. In the second form the modifier and options are
            // read from the comparison too.
            const Operator op = object.has("NSPredicateOperator") ? operatorObject(object.requiredUid("NSPredicateOperator"))
                                                                  : operatorFields(object, "NSPredicateOperatorType");
            return Predicate::comparison(std::move(left), op.type, std::move(right), op.modifier, op.options);
        }
        throw Error(Error::Kind::unsupportedClass, object.className());
    }

private:
    // What both archived forms of an operator are reduced to before the comparison is built.
    struct Operator {
        OperatorType type;
        Predicate::Modifier modifier;
        Predicate::Options options;
    };

    // Checks the entry's kind before reading it as an object, so a string or number in that place
    // is reported as damaged with the name of what was expected.
    Reader::Object keyedObject(Uid uid, const char* expected) {
        if (reader_.kindOf(uid) != Reader::EntryKind::keyedObject) throw Error(Error::Kind::damaged, std::string("expected ") + expected);
        return reader_.object(uid);
    }

    Operator operatorObject(Uid uid) {
        Reader::Visit visit(reader_, uid);
        const auto object = keyedObject(uid, "a predicate operator");
        if (!isOperatorClass(object.className())) throw Error(Error::Kind::unsupportedClass, object.className());
        // A stored type takes precedence; the class name has then only had to pass the check
        // above.
        if (object.has("NSOperatorType")) return operatorFields(object, "NSOperatorType");

        // Without the type, the class and its own field say which operator it is.
        std::int64_t type = -1;
        const std::string& name = object.className();
        if (name == "NSComparisonPredicateOperator") type = object.integer("NSVariant").value_or(-1);
        else if (name == "NSEqualityPredicateOperator") type = object.boolean("NSNegate").value_or(false) ? 5 : 4;
        else if (name == "NSMatchingPredicateOperator") type = 6;
        else if (name == "NSLikePredicateOperator") type = 7;
        else if (name == "NSBeginsWithPredicateOperator") type = 8;
        else if (name == "NSEndsWithPredicateOperator") type = 9;
        // The type is still -1 when NSVariant is absent. NSInPredicateOperator has no branch
        // above, so that class needs an explicit NSOperatorType.
        if (type < 0 || type > 9) throw Error(Error::Kind::damaged, name + " without NSOperatorType");
        return operatorFields(object, nullptr, type);
    }

    // Reads the type from typeKey, or takes knownType when typeKey is null because the caller has
    // already worked it out. A missing modifier means direct, and missing options mean none.
    Operator operatorFields(const Reader::Object& object, const char* typeKey, std::int64_t knownType = -1) {
        const std::int64_t rawType = typeKey ? object.requiredInteger(typeKey) : knownType;
        const auto type = operatorTypeOf(rawType);
        if (!type) throw Error(Error::Kind::unsupportedValue, "operator type " + std::to_string(rawType));
        const std::int64_t modifier = object.integer("NSModifier").value_or(0);
        if (modifier < 0 || modifier > 2) throw Error(Error::Kind::damaged, "NSModifier " + std::to_string(modifier));
        // Other option bits (normalized, locale-sensitive) do not change what matches here.
        const std::int64_t options = object.integer("NSOptions").value_or(0);
        // Only the two known bits are kept: 7 in an archive sets both options, and encoding the
        // result again writes 3.
        return {*type, static_cast<Predicate::Modifier>(modifier),
                Predicate::Options{(options & caseInsensitiveOption) != 0, (options & diacriticInsensitiveOption) != 0}};
    }

    // The type number is optional, but one that is present must agree with the class.
    void checkExpressionType(const Reader::Object& object, std::int64_t expected) {
        if (auto type = object.integer("NSExpressionType"); type && *type != expected)
            throw Error(Error::Kind::damaged, object.className() + " with NSExpressionType " + std::to_string(*type));
    }

    // Accepts constants on either side as well as key paths. The evaluated object is understood
    // only as the operand of a key path, not as a side by itself.
    Predicate::Expression expression(Uid uid) {
        Reader::Visit visit(reader_, uid);
        const auto object = keyedObject(uid, "an expression");
        const std::string& name = object.className();
        if (name == "NSConstantValueExpression") {
            checkExpressionType(object, constantValueExpressionType);
            // A missing NSConstantValue is read as an empty value, as is a null entry, which value
            // handles.
            const std::optional<Uid> valueUid = object.uid("NSConstantValue");
            return Predicate::Expression::constant(valueUid ? value(*valueUid) : PredicateValue());
        }
        if (name == "NSKeyPathExpression") return Predicate::Expression::keyPath(keyPath(object));
        throw Error(Error::Kind::unsupportedClass, name);
    }

    // The key path of a key-path expression: a path of its own ("NSKeyPath"), or valueForKeyPath:
    // applied to the evaluated object (or to another key path, which then leads the path) with a
    // key-path specifier or a constant text as its argument.
    std::string keyPath(const Reader::Object& object) {
        checkExpressionType(object, keyPathExpressionType);
        if (const auto field = object.field("NSKeyPath")) {
            // The path may be stored directly in the field as text or as a reference to a string
            // entry.
            std::string path = std::holds_alternative<std::string>(*field) ? std::get<std::string>(*field)
                                                                           : reader_.decodeString(object.requiredUid("NSKeyPath"));
            if (path.empty()) throw Error(Error::Kind::damaged, "empty key path");
            return path;
        }

        std::string prefix;
        // A missing or null operand counts as the evaluated object and leaves the prefix empty.
        // The operand's visit ends with this block, before the arguments are read.
        if (const auto operand = object.uid("NSOperand"); operand && !operand->isNull()) {
            Reader::Visit visit(reader_, *operand);
            const auto operandObject = keyedObject(*operand, "an expression");
            if (operandObject.className() == "NSKeyPathExpression") prefix = keyPath(operandObject);
            else if (operandObject.className() == "NSSelfExpression") checkExpressionType(operandObject, evaluatedObjectExpressionType);
            else throw Error(Error::Kind::unsupportedClass, operandObject.className());
        }

        const std::string selector = reader_.decodeString(object.requiredUid("NSSelectorName"));
        if (selector != keyPathSelector && selector != "valueForKey:") throw Error(Error::Kind::unsupportedValue, "selector " + selector);

        const Uid arguments = object.requiredUid("NSArguments");
        Reader::Visit argumentsVisit(reader_, arguments);
        const KeyedArchive::UidList items = reader_.arrayItems(arguments);
        // Both accepted selectors take exactly one argument, so another count means the expression
        // is malformed.
        if (items.size() != 1) throw Error(Error::Kind::damaged, "key path with " + std::to_string(items.size()) + " arguments");

        std::string component;
        {
            Reader::Visit argumentVisit(reader_, items.front());
            const auto argument = keyedObject(items.front(), "an expression");
            if (argument.className() == "NSKeyPathSpecifierExpression") {
                checkExpressionType(argument, keyPathSpecifierExpressionType);
                const auto field = argument.field("NSKeyPath");
                if (field && std::holds_alternative<std::string>(*field)) component = std::get<std::string>(*field);
                else component = reader_.decodeString(argument.requiredUid("NSKeyPath"));
            } else if (argument.className() == "NSConstantValueExpression") {
                checkExpressionType(argument, constantValueExpressionType);
                component = reader_.decodeString(argument.requiredUid("NSConstantValue"));
            } else {
                throw Error(Error::Kind::unsupportedClass, argument.className());
            }
        }
        if (component.empty()) throw Error(Error::Kind::damaged, "empty key path");
        // Nested expressions flatten into one path: an operand that yields "request.url" with the
        // argument "host" gives "request.url.host". Encoding it again writes a single path applied
        // to the evaluated object.
        return prefix.empty() ? component : prefix + "." + component;
    }

    // Turns an entry into a constant. Plain entries are converted at once; a keyed object is then
    // told apart by its class name.
    PredicateValue value(Uid uid) {
        switch (reader_.kindOf(uid)) {
        case Reader::EntryKind::null: return PredicateValue();
        case Reader::EntryKind::string: return PredicateValue::text(reader_.string(uid));
        case Reader::EntryKind::integer: return PredicateValue::integer(reader_.integer(uid));
        case Reader::EntryKind::real: return PredicateValue::real(reader_.real(uid));
        case Reader::EntryKind::boolean: return PredicateValue::boolean(reader_.boolean(uid));
        case Reader::EntryKind::keyedObject: break;
        // Raw data is a valid entry with no PredicateValue kind, so it is reported as unsupported,
        // whereas the remaining kinds count as damage.
        case Reader::EntryKind::data: throw Error(Error::Kind::unsupportedClass, "NSData");
        default: throw Error(Error::Kind::damaged, "expected a constant value");
        }

        // The name is copied because the object it comes from is a temporary that is gone after
        // this statement.
        const std::string name = reader_.object(uid).className();
        if (name == "NSString" || name == "NSMutableString") return PredicateValue::text(reader_.decodeString(uid));

        Reader::Visit visit(reader_, uid);
        const auto object = reader_.object(uid);
        if (name == "NSNull") return PredicateValue();
        if (name == "NSDate") {
            const auto time = object.real("NS.time");
            if (!time) throw Error(Error::Kind::damaged, "NSDate without NS.time");
            return PredicateValue::date({*time});
        }
        if (name == "NSArray" || name == "NSMutableArray") {
            PredicateValue::List items;
            // Items may be of different kinds or lists themselves; one that cannot be read fails
            // the whole list.
            for (Uid item : reader_.arrayItems(uid)) items.push_back(value(item));
            return PredicateValue::list(std::move(items));
        }
        throw Error(Error::Kind::unsupportedClass, name);
    }

    Reader& reader_;
};

} // namespace

// Produces a complete archive whose root is the predicate. The root uid is known only after
// encoding, so finish comes last.
std::vector<std::uint8_t> PredicateArchive::archive(const Predicate& predicate) {
    Writer writer;
    const Uid root = encode(writer, predicate);
    return writer.finish(root);
}

Predicate PredicateArchive::unarchive(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    return decode(reader, reader.root());
}

// Adds the predicate to a writer the caller owns and returns its uid, so it can sit inside a
// larger archive. The caller must refer to that uid and call finish itself.
KeyedArchive::Uid PredicateArchive::encode(KeyedArchive::Writer& writer, const Predicate& predicate) {
    return Encoder(writer).predicate(predicate);
}

// Decodes from a given uid rather than the root, the counterpart of encode for a predicate inside
// a larger archive.
Predicate PredicateArchive::decode(KeyedArchive::Reader& reader, KeyedArchive::Uid uid) {
    return Decoder(reader).predicate(uid);
}

} // namespace Quorvel
