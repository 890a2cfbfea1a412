#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonItem.h"

#include "Quorvel/CodeGenerators/CodeQuoting.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/NewlineCharacters.h"

#include <QPalette>

#include <vector>

namespace Quorvel {

JsonItemTree::JsonItemTree(std::shared_ptr<const FlowHttpMessageBody> body) : body_(std::move(body)) {
    JsonItem top;
    top.value = body_ && body_->json() ? &*body_->json() : nullptr;
    items_.push_back(top);
}

std::uint32_t JsonItemTree::childCount(std::uint32_t number) const {
    const nlohmann::json* value = items_[number].value;
    if (!value || !(value->is_object() || value->is_array())) return 0;
    return static_cast<std::uint32_t>(value->size());
}

std::uint32_t JsonItemTree::indexInParent(std::uint32_t number) const {
    const std::uint32_t parent = items_[number].parent;
    return parent == JsonItem::none ? 0 : number - items_[parent].firstChild;
}

std::uint32_t JsonItemTree::firstChild(std::uint32_t number) {
    if (items_[number].firstChild != JsonItem::none || childCount(number) == 0) return items_[number].firstChild;
    const nlohmann::json* value = items_[number].value;
    const auto first = static_cast<std::uint32_t>(items_.size());
    auto append = [&](const nlohmann::json& child, const std::string* key) {
        JsonItem made;
        made.value = &child;
        made.key = key;
        made.parent = number;
        items_.push_back(made);
    };
    if (value->is_object()) {
        for (auto it = value->begin(); it != value->end(); ++it) append(*it, &it.key());
    } else {
        for (const auto& element : *value) append(element, nullptr);
    }
    items_[number].firstChild = first;
    return first;
}

void JsonItemTree::makeAll() {
    if (complete_) return;
    // Items made later are numbered higher, so one pass in number order reaches them all.
    for (std::uint32_t number = 0; number < items_.size(); ++number) firstChild(number);
    complete_ = true;
}

std::uint32_t JsonItemTree::depth(std::uint32_t number) const {
    std::uint32_t depth = 0;
    for (std::uint32_t at = items_[number].parent; at != JsonItem::none; at = items_[at].parent) ++depth;
    return depth;
}

JsonItemTree::Kind JsonItemTree::kind(std::uint32_t number) const {
    const nlohmann::json* value = items_[number].value;
    if (!value) return Kind::null;
    switch (value->type()) {
    case nlohmann::json::value_t::string: return Kind::string;
    case nlohmann::json::value_t::boolean: return Kind::boolean;
    case nlohmann::json::value_t::object: return Kind::object;
    case nlohmann::json::value_t::array: return Kind::array;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Kind::number;
    default: return Kind::null;
    }
}

QString JsonItemTree::keyText(std::uint32_t number) const {
    const JsonItem& at = items_[number];
    if (!at.key) return {};
    return QString::fromStdString(*at.key) + QStringLiteral(": ");
}

QString JsonItemTree::valueText(std::uint32_t number) const {
    const nlohmann::json* value = items_[number].value;
    switch (kind(number)) {
    case Kind::string: {
        QString text = QString::fromStdString(value->get_ref<const std::string&>());
        text.removeIf(isNewlineCharacter);
        if (text.contains(QLatin1Char('"'))) return text;
        return QLatin1Char('"') + text + QLatin1Char('"');
    }
    case Kind::number: return QString::fromStdString(value->dump());
    case Kind::boolean: return value->get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Kind::object: return QStringLiteral("Object");
    case Kind::array: return QStringLiteral("Array(%1)").arg(childCount(number));
    case Kind::null: return QStringLiteral("null");
    }
    return {};
}

QColor JsonItemTree::valueColor(std::uint32_t number, const QPalette& palette) const {
    switch (kind(number)) {
    case Kind::string: return color(Colors::jsonString);
    case Kind::number: return color(Colors::jsonNumber);
    case Kind::boolean: return color(Colors::jsonNull);
    case Kind::null: return color(Colors::jsonString);
    case Kind::object:
    case Kind::array: return secondaryLabelColor(palette);
    }
    return secondaryLabelColor(palette);
}

QString JsonItemTree::keyPath(std::uint32_t number) const {
    std::vector<QString> components;
    for (std::uint32_t at = number; items_[at].parent != JsonItem::none; at = items_[at].parent) {
        const JsonItem& item = items_[at];
        if (!item.key) {
            components.push_back(QStringLiteral("[%1]").arg(indexInParent(at)));
            continue;
        }
        const QString name = QString::fromStdString(*item.key);
        const bool plain = std::all_of(name.begin(), name.end(), [](QChar c) { return c.isLetterOrNumber(); });
        components.push_back(plain ? QLatin1Char('.') + name
                                   : QLatin1Char('[') + QString::fromStdString(codeQuotedForm(*item.key)) + QLatin1Char(']'));
    }
    QString path = QStringLiteral("root");
    for (auto it = components.rbegin(); it != components.rend(); ++it) path += *it;
    return path;
}

} // namespace Quorvel
