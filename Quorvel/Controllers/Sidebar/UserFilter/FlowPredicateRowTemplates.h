#pragma once

#include "Quorvel/Core/Predicate.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quorvel {

// Which attributes and operators a condition editor offers. Each set offers the rows of the one
// before it and adds its own: a rule acting on requests can only test what is known when the
// request is seen, a rule acting on responses and a saved filter can test more.
enum class FlowPredicateRowTemplateSet { requestHeader, request, responseHeader, response, userFilter };

// The 17 flow key paths a condition can name, with the titles the editor shows for them.
struct FlowPredicateAttributeTitle {
    std::string keyPath;
    QString title;
};
const std::vector<FlowPredicateAttributeTitle>& flowPredicateKeyPathTitles();
std::optional<QString> flowPredicateTitle(const std::string& keyPath);
std::optional<std::string> flowPredicateKeyPath(const QString& title);

// One kind of comparison row: the attributes it applies to, its operators in pop-up order, the
// control for its value and how it compares.
struct FlowPredicateRowTemplate {
    enum class ValueKind { text, integer, choice };

    QStringList attributeTitles;
    std::vector<Predicate::OperatorType> operators;
    ValueKind valueKind = ValueKind::text;
    std::int64_t maximum = 0;  // integer values: 0 to this
    QStringList choices;       // choice values
    Predicate::Modifier modifier = Predicate::Modifier::direct;
    bool caseInsensitive = false;

    // Whether a stored constant can be shown in this template's value control.
    bool accepts(const PredicateValue& value) const;
};

// An attribute as one set offers it: its operators are those of every template of the set that
// names it, in template order, each with the template whose value control and options it uses.
struct FlowPredicateAttribute {
    QString title;
    std::string keyPath;
    std::vector<std::pair<Predicate::OperatorType, const FlowPredicateRowTemplate*>> operators;

    // The operator's place in `operators`, or nothing.
    std::optional<std::size_t> operatorIndex(Predicate::OperatorType type) const;
};

// The attributes of a set, each title once, in the order the templates first name them. Made once
// per process for each set.
const std::vector<FlowPredicateAttribute>& flowPredicateAttributes(FlowPredicateRowTemplateSet set);

// The title of an operator in the editor's pop-up ("contains", "is less than", ...).
QString flowPredicateOperatorTitle(Predicate::OperatorType type);

} // namespace Quorvel
