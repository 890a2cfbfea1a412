/*
 * Turns a parsed JSON value into numbered items for an outline, with the texts, colours and key
 * paths of their rows. JsonDocumentOrder parses the document's text alongside the parsed value and
 * records the members of those objects whose written order differs from the value's own.
 * JsonItemTree starts with the top as item 0 and appends an item's children when firstChild first
 * asks for them, in the recorded order where there is one. Both hold pointers into the parsed
 * value, so the tree keeps the body, and that value must not change while they are in use.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonItem.h"

#include "Quorvel/CodeGenerators/CodeQuoting.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Util/NewlineCharacters.h"

#include <QPalette>

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Quorvel {

// Walks the document with the parser's events and, at each step, the node of the parsed value
// that the document's value at that step became.
class JsonDocumentOrder::Reader : public nlohmann::json_sax<nlohmann::json> {
public:
    // The value must be the parsed form of the same document; where the two differ, nodes become
    // null and their objects are not recorded.
    Reader(JsonDocumentOrder& order, const nlohmann::json& value) : order_(order), top_(&value) {}

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool start_object(std::size_t) override {
        // This must come before the push, because next reads the frame of the enclosing value.
        const nlohmann::json* node = next();
        // A value of another type than the document's is treated as having no counterpart. The
        // frame is pushed all the same, so that frames stay paired with the end events.
        frames_.push_back({node && node->is_object() ? node : nullptr, 0, nullptr});
        if (pending_.size() < frames_.size()) pending_.resize(frames_.size());
        // The slot may still hold members of an earlier object at the same depth; clearing it
        // keeps its memory for this one.
        pending_[frames_.size() - 1].clear();
        return true;
    }
    bool key(string_t& name) override {
        Frame& frame = frames_.back();
        // Reset first, so that a name not found leaves its value without a node instead of with
        // the one before it.
        frame.keyed = nullptr;
        if (!frame.node) return true;
        const auto& object = frame.node->get_ref<const nlohmann::json::object_t&>();
        const auto found = object.find(name);
        if (found == object.end()) return true;
        // The address is that of the object's own entry, so a name written twice is pushed twice
        // with the same pointer, which finish uses to tell the copies.
        pending_[frames_.size() - 1].push_back(&*found);
        frame.keyed = &found->second;
        return true;
    }
    bool end_object() override {
        const Frame frame = frames_.back();
        // Deeper objects have ended by now and used other slots, so this slot holds just this
        // object's members.
        if (frame.node) finish(*frame.node, pending_[frames_.size() - 1]);
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        const nlohmann::json* node = next();
        frames_.push_back({node && node->is_array() ? node : nullptr, 0, nullptr});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    // Returning false makes sax_parse fail, and the constructor then drops what was recorded.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        const nlohmann::json* node; // none when the document's value has no counterpart
        std::size_t index;          // the next element's position, in arrays
        const nlohmann::json* keyed; // the value of the last name, in objects
    };

    // The parsed node the next value of the document became.
    const nlohmann::json* next() {
        // The exchanges hand a node out once: the top for the first value, a member for the value
        // right after its name.
        if (frames_.empty()) return std::exchange(top_, nullptr);
        Frame& frame = frames_.back();
        if (!frame.node) return nullptr;
        if (frame.node->is_object()) return std::exchange(frame.keyed, nullptr);
        const std::size_t index = frame.index++;
        // An array longer in the document than in the value yields null for the extra elements.
        return index < frame.node->size() ? &(*frame.node)[index] : nullptr;
    }
    // A scalar has nothing to record but must still use up its place. In [1, {"b": 2, "a": 3}] the
    // 1 moves the index on, so that the object is matched with element 1.
    bool scalar() {
        next();
        return true;
    }
    void finish(const nlohmann::json& object, std::vector<const Member*>& members) {
        // A name written twice keeps its first place.
        if (members.size() != object.size()) {
            // For {"b": 1, "a": 2, "b": 3} the list is b, a, b while the object has two members;
            // dropping the repeated pointer leaves b, a.
            std::unordered_set<const Member*> seen;
            std::erase_if(members, [&seen](const Member* member) { return !seen.insert(member).second; });
        }
        // An earlier copy of a name written twice may have listed this object already.
        order_.starts_.erase(&object);
        // A value that is not this document's (no member found for some name) keeps the sorted order.
        if (members.size() != object.size()) return;
        // Only an order that differs from the object's own is stored. {"a": 1, "b": 2} takes no
        // memory, and {"b": 1, "a": 2} takes one entry in starts_ and two pointers.
        const auto& sorted = object.get_ref<const nlohmann::json::object_t&>();
        if (std::equal(members.begin(), members.end(), sorted.begin(), sorted.end(),
                       [](const Member* member, const Member& inOrder) { return member == &inOrder; })) {
            return;
        }
        // An offset is stored, not a pointer, because members_ moves its contents as it grows. It
        // must be read before the insert, when the size is still where this object's run begins.
        order_.starts_.emplace(&object, order_.members_.size());
        order_.members_.insert(order_.members_.end(), members.begin(), members.end());
    }

    JsonDocumentOrder& order_;
    const nlohmann::json* top_;
    std::vector<Frame> frames_;
    // The members found so far, per depth of open objects; kept to be used again.
    std::vector<std::vector<const Member*>> pending_;
};

JsonDocumentOrder::JsonDocumentOrder(std::string_view document, const nlohmann::json& value) {
    Reader reader(*this, value);
    // After a failed parse the record may be partial, so both tables are emptied and every object
    // falls back to its own order.
    if (!nlohmann::json::sax_parse(document, &reader)) {
        starts_.clear();
        members_.clear();
    }
    members_.shrink_to_fit();
}

// The result points to as many members as the object has; the count is not stored, so callers take
// it from the object. Null means the object's own order applies, either because it matches the
// document or because nothing could be recorded.
const JsonDocumentOrder::Member* const* JsonDocumentOrder::members(const nlohmann::json& object) const {
    const auto found = starts_.find(&object);
    return found == starts_.end() ? nullptr : members_.data() + found->second;
}

JsonItemTree::JsonItemTree(std::shared_ptr<const FlowHttpMessageBody> body) : body_(std::move(body)) {
    JsonItem top;
    top.value = body_ && body_->json() ? &*body_->json() : nullptr;
    // Item 0 exists even without a value, in which case it reads as null and has no children.
    items_.push_back(top);
    // The reader keeps its own stack of open values, so depth costs no call stack.
    if (top.value) {
        order_ = std::make_shared<const JsonDocumentOrder>(FlowText::asText(body_->data()), *top.value);
    }
}

std::uint32_t JsonItemTree::childCount(std::uint32_t number) const {
    const nlohmann::json* value = items_[number].value;
    // The type check is needed because size() is 1 for a string, number or boolean, which would
    // otherwise seem to have a child.
    if (!value || !(value->is_object() || value->is_array())) return 0;
    return static_cast<std::uint32_t>(value->size());
}

// Siblings are numbered without gaps: with a parent whose first child is 4, item 6 is at position
// 2. The top has no parent and gives 0.
std::uint32_t JsonItemTree::indexInParent(std::uint32_t number) const {
    const std::uint32_t parent = items_[number].parent;
    return parent == JsonItem::none ? 0 : number - items_[parent].firstChild;
}

// Makes the children at the first call and returns the same number afterwards; an item without
// children gives JsonItem::none. The children are appended in one run, which childCount and
// indexInParent rely on. Numbers therefore depend on the order in which items are opened, but a
// number once given stays valid.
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
        // The recorded run has exactly value->size() members, so the loop needs no other bound. In
        // both branches the key is the address of the name inside the parsed object, not a copy.
        if (const auto* const* members = order_ ? order_->members(*value) : nullptr) {
            for (std::size_t i = 0; i < value->size(); ++i) append(members[i]->second, &members[i]->first);
        } else {
            for (auto it = value->begin(); it != value->end(); ++it) append(*it, &it.key());
        }
    } else {
        for (const auto& element : *value) append(element, nullptr);
    }
    items_[number].firstChild = first;
    return first;
}

// The loop reads the size again each time, as firstChild makes the list longer. Children made
// earlier keep their numbers, so the numbering matches pre-order only by chance.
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

namespace {

// A missing value counts as null, as do the types not named here, such as binary.
JsonItemTree::Kind kindOf(const nlohmann::json* value) {
    using Kind = JsonItemTree::Kind;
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

QString keyTextOf(const std::string* key) {
    if (!key) return {};
    return QString::fromStdString(*key) + QStringLiteral(": ");
}

QString valueTextOf(const nlohmann::json* value) {
    using Kind = JsonItemTree::Kind;
    switch (kindOf(value)) {
    case Kind::string: {
        // Newline characters are removed so that the text fits its single row. Quotes are put
        // around it only if it has none inside: abc is shown in quotes, while a"b is shown as it
        // is.
        QString text = QString::fromStdString(value->get_ref<const std::string&>());
        text.removeIf(isNewlineCharacter);
        if (text.contains(QLatin1Char('"'))) return text;
        return QLatin1Char('"') + text + QLatin1Char('"');
    }
    case Kind::number: return QString::fromStdString(value->dump());
    case Kind::boolean: return value->get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Kind::object: return QStringLiteral("Object");
    case Kind::array: return QStringLiteral("Array(%1)").arg(value->size());
    case Kind::null: return QStringLiteral("null");
    }
    return {};
}

} // namespace

JsonItemTree::Kind JsonItemTree::kind(std::uint32_t number) const {
    return kindOf(items_[number].value);
}

QString JsonItemTree::keyText(std::uint32_t number) const {
    return keyTextOf(items_[number].key);
}

QString JsonItemTree::valueText(std::uint32_t number) const {
    return valueTextOf(items_[number].value);
}

// Built from the same two functions as keyText and valueText, so it equals their joined result,
// but it needs no item to have been made.
QString JsonItemTree::rowText(const std::string* key, const nlohmann::json* value) {
    return keyTextOf(key) + valueTextOf(value);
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

// Walks from the item up to the top and joins the parts in reverse. The member id of the third
// element of items gives root.items[2].id, and the top alone gives root.
QString JsonItemTree::keyPath(std::uint32_t number) const {
    std::vector<QString> components;
    for (std::uint32_t at = number; items_[at].parent != JsonItem::none; at = items_[at].parent) {
        const JsonItem& item = items_[at];
        if (!item.key) {
            components.push_back(QStringLiteral("[%1]").arg(indexInParent(at)));
            continue;
        }
        const QString name = QString::fromStdString(*item.key);
        // A name with any character besides letters and digits goes in brackets in quoted form;
        // the underscore in user_id is enough for that.
        const bool plain = std::all_of(name.begin(), name.end(), [](QChar c) { return c.isLetterOrNumber(); });
        components.push_back(plain ? QLatin1Char('.') + name
                                   : QLatin1Char('[') + QString::fromStdString(codeQuotedForm(*item.key)) + QLatin1Char(']'));
    }
    QString path = QStringLiteral("root");
    for (auto it = components.rbegin(); it != components.rend(); ++it) path += *it;
    return path;
}

} // namespace Quorvel
