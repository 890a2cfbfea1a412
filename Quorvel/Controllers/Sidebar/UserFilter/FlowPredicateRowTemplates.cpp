#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateRowTemplates.h"

#include <algorithm>
#include <array>
#include <limits>

namespace Quorvel {

namespace {

using Op = Predicate::OperatorType;
using Template = FlowPredicateRowTemplate;

const std::vector<Op>& textOperators() {
    static const std::vector<Op> operators{Op::contains, Op::beginsWith, Op::endsWith, Op::like,
                                           Op::matches,  Op::equalTo,    Op::notEqualTo};
    return operators;
}

const std::vector<Op>& headerOperators() {
    static const std::vector<Op> operators{Op::equalTo, Op::contains, Op::beginsWith, Op::endsWith,
                                           Op::like,    Op::matches,  Op::notEqualTo};
    return operators;
}

const std::vector<Op>& numberOperators() {
    static const std::vector<Op> operators{Op::equalTo,  Op::notEqualTo,         Op::lessThan,
                                           Op::lessThanOrEqualTo, Op::greaterThan, Op::greaterThanOrEqualTo};
    return operators;
}

Template text(QStringList titles, std::vector<Op> operators, bool caseInsensitive,
              Predicate::Modifier modifier = Predicate::Modifier::direct) {
    Template made;
    made.attributeTitles = std::move(titles);
    made.operators = std::move(operators);
    made.valueKind = Template::ValueKind::text;
    made.modifier = modifier;
    made.caseInsensitive = caseInsensitive;
    return made;
}

Template integer(QString title, std::int64_t maximum) {
    Template made;
    made.attributeTitles = QStringList{std::move(title)};
    made.operators = numberOperators();
    made.valueKind = Template::ValueKind::integer;
    made.maximum = maximum;
    return made;
}

Template choice(QString title, std::vector<Op> operators, QStringList choices) {
    Template made;
    made.attributeTitles = QStringList{std::move(title)};
    made.operators = std::move(operators);
    made.valueKind = Template::ValueKind::choice;
    made.choices = std::move(choices);
    return made;
}

// The templates in order, each tagged with the first set that offers it.
struct TaggedTemplate {
    FlowPredicateRowTemplateSet addedBy;
    Template rowTemplate;
};

const std::vector<TaggedTemplate>& allTemplates() {
    using Set = FlowPredicateRowTemplateSet;
    static const std::vector<TaggedTemplate> templates = [] {
        constexpr auto int16Max = std::int64_t{std::numeric_limits<std::int16_t>::max()};
        constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
        std::vector<TaggedTemplate> made;
        made.push_back({Set::requestHeader,
                        text({QStringLiteral("URL"), QStringLiteral("URL host"), QStringLiteral("URL host name"),
                              QStringLiteral("URL path"), QStringLiteral("URL path name"),
                              QStringLiteral("URL path name (decoded)"), QStringLiteral("URL query string")},
                             textOperators(), true)});
        made.push_back({Set::requestHeader, choice(QStringLiteral("URL scheme"), {Op::equalTo, Op::notEqualTo},
                                                   {"http", "https", "ws", "wss"})});
        made.push_back({Set::requestHeader,
                        choice(QStringLiteral("Method"), {Op::equalTo, Op::notEqualTo},
                               {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH"})});
        made.push_back({Set::requestHeader, choice(QStringLiteral("URL scheme"), {Op::beginsWith}, {"http", "ws"})});
        made.push_back({Set::requestHeader, text({QStringLiteral("Any request header")}, headerOperators(), true,
                                                 Predicate::Modifier::any)});
        made.push_back({Set::request, text({QStringLiteral("Request body")}, textOperators(), false)});
        made.push_back({Set::request, integer(QStringLiteral("Request body size"), int64Max)});
        made.push_back({Set::responseHeader, integer(QStringLiteral("Status code"), int16Max)});
        made.push_back({Set::responseHeader, text({QStringLiteral("Any response header")}, headerOperators(), true,
                                                  Predicate::Modifier::any)});
        made.push_back({Set::response, text({QStringLiteral("Response body")}, textOperators(), false)});
        made.push_back({Set::response, integer(QStringLiteral("Response body size"), int64Max)});
        made.push_back({Set::userFilter, choice(QStringLiteral("Imported"), {Op::equalTo}, {"true", "false"})});
        return made;
    }();
    return templates;
}

std::vector<FlowPredicateAttribute> makeAttributes(FlowPredicateRowTemplateSet set) {
    std::vector<FlowPredicateAttribute> attributes;
    for (const TaggedTemplate& tagged : allTemplates()) {
        if (tagged.addedBy > set) continue;
        for (const QString& title : tagged.rowTemplate.attributeTitles) {
            auto found = std::find_if(attributes.begin(), attributes.end(),
                                      [&](const FlowPredicateAttribute& attribute) { return attribute.title == title; });
            if (found == attributes.end()) {
                attributes.push_back({title, *flowPredicateKeyPath(title), {}});
                found = attributes.end() - 1;
            }
            for (Op type : tagged.rowTemplate.operators)
                if (!found->operatorIndex(type)) found->operators.emplace_back(type, &tagged.rowTemplate);
        }
    }
    return attributes;
}

} // namespace

const std::vector<FlowPredicateAttributeTitle>& flowPredicateKeyPathTitles() {
    static const std::vector<FlowPredicateAttributeTitle> titles{
        {"request.urlString", QStringLiteral("URL")},
        {"request.url.scheme", QStringLiteral("URL scheme")},
        {"request.url.host", QStringLiteral("URL host")},
        {"request.url.hostName", QStringLiteral("URL host name")},
        {"request.url.completePath", QStringLiteral("URL path")},
        {"request.url.undecodedPath", QStringLiteral("URL path name")},
        {"request.url.path", QStringLiteral("URL path name (decoded)")},
        {"request.url.query", QStringLiteral("URL query string")},
        {"isImportedBoolString", QStringLiteral("Imported")},
        {"request.method", QStringLiteral("Method")},
        {"request.body.size", QStringLiteral("Request body size")},
        {"request.body.string", QStringLiteral("Request body")},
        {"response.body.size", QStringLiteral("Response body size")},
        {"response.body.string", QStringLiteral("Response body")},
        {"response.statusCode", QStringLiteral("Status code")},
        {"request.headerLines", QStringLiteral("Any request header")},
        {"response.headerLines", QStringLiteral("Any response header")},
    };
    return titles;
}

std::optional<QString> flowPredicateTitle(const std::string& keyPath) {
    for (const auto& entry : flowPredicateKeyPathTitles())
        if (entry.keyPath == keyPath) return entry.title;
    return std::nullopt;
}

std::optional<std::string> flowPredicateKeyPath(const QString& title) {
    for (const auto& entry : flowPredicateKeyPathTitles())
        if (entry.title == title) return entry.keyPath;
    return std::nullopt;
}

bool FlowPredicateRowTemplate::accepts(const PredicateValue& value) const {
    switch (valueKind) {
    case ValueKind::text:
        return value.isText();
    case ValueKind::choice:
        return value.isText() && choices.contains(QString::fromUtf8(value.textValue().data(),
                                                                    static_cast<qsizetype>(value.textValue().size())));
    case ValueKind::integer:
        return value.kind() == PredicateValue::Kind::integer && value.integerValue() >= 0 &&
               value.integerValue() <= maximum;
    }
    return false;
}

std::optional<std::size_t> FlowPredicateAttribute::operatorIndex(Predicate::OperatorType type) const {
    for (std::size_t index = 0; index < operators.size(); ++index)
        if (operators[index].first == type) return index;
    return std::nullopt;
}

const std::vector<FlowPredicateAttribute>& flowPredicateAttributes(FlowPredicateRowTemplateSet set) {
    static const std::array<std::vector<FlowPredicateAttribute>, 5> attributes{
        makeAttributes(FlowPredicateRowTemplateSet::requestHeader), makeAttributes(FlowPredicateRowTemplateSet::request),
        makeAttributes(FlowPredicateRowTemplateSet::responseHeader), makeAttributes(FlowPredicateRowTemplateSet::response),
        makeAttributes(FlowPredicateRowTemplateSet::userFilter)};
    return attributes[static_cast<std::size_t>(set)];
}

QString flowPredicateOperatorTitle(Predicate::OperatorType type) {
    switch (type) {
    case Op::contains: return QStringLiteral("contains");
    case Op::beginsWith: return QStringLiteral("begins with");
    case Op::endsWith: return QStringLiteral("ends with");
    case Op::like: return QStringLiteral("is like");
    case Op::matches: return QStringLiteral("matches");
    case Op::equalTo: return QStringLiteral("is");
    case Op::notEqualTo: return QStringLiteral("is not");
    case Op::lessThan: return QStringLiteral("is less than");
    case Op::lessThanOrEqualTo: return QStringLiteral("is less than or equal to");
    case Op::greaterThan: return QStringLiteral("is greater than");
    case Op::greaterThanOrEqualTo: return QStringLiteral("is greater than or equal to");
    }
    return {};
}

} // namespace Quorvel
