#pragma once

#include "Quorvel/Core/FlowHttpMessageBody.h"

#include <QColor>
#include <QString>

class QPalette;

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Quorvel {

// One value of a JSON body as the outline shows it: light, pointing into the body's own JSON
// reading. Items are numbered in the order they are made; an item's children are made together,
// on first need, so they are numbered one after another (an array element's position is its
// number less its first sibling's). Large bodies make close to a million of these.
struct JsonItem {
    static constexpr std::uint32_t none = UINT32_MAX;

    const nlohmann::json* value = nullptr;
    // The member name in the parent object; null for array elements and the top item.
    const std::string* key = nullptr;
    std::uint32_t parent = none;
    // The first child's number once the children are made, else none.
    std::uint32_t firstChild = none;
};

// The order in which a JSON document writes the members of its objects; the body's JSON value
// keeps them sorted by name. Only objects whose order differs from that are held.
class JsonDocumentOrder {
public:
    using Member = nlohmann::json::object_t::value_type;

    // Reads the document once more, alongside the value parsed from it (which, for a name written
    // twice, holds the last value at the name's first place). Nothing is held when the text is
    // not that value's document.
    JsonDocumentOrder(std::string_view document, const nlohmann::json& value);

    // The members of the object in the document's order; none for an object already in it.
    const Member* const* members(const nlohmann::json& object) const;

private:
    class Reader;
    std::unordered_map<const nlohmann::json*, std::size_t> starts_;
    std::vector<const Member*> members_;
};

// The items of one JSON body, the top item numbered 0; the members of an object in the order the
// body writes them. Keeps the body alive. Making a tree reads the whole body once: large bodies
// are given to the outline made off the main thread.
class JsonItemTree {
public:
    enum class Kind { string, number, boolean, object, array, null };

    explicit JsonItemTree(std::shared_ptr<const FlowHttpMessageBody> body);

    const std::shared_ptr<const FlowHttpMessageBody>& body() const { return body_; }

    std::size_t itemCount() const { return items_.size(); }
    const JsonItem& item(std::uint32_t number) const { return items_[number]; }
    // The children's numbers start here; made on the first call.
    std::uint32_t firstChild(std::uint32_t number);
    std::uint32_t childCount(std::uint32_t number) const;
    bool hasChildren(std::uint32_t number) const { return childCount(number) > 0; }
    // The position among the parent's children.
    std::uint32_t indexInParent(std::uint32_t number) const;
    std::uint32_t depth(std::uint32_t number) const;

    Kind kind(std::uint32_t number) const;
    // The row text: the key part ("name: " for object members) and the value part.
    QString keyText(std::uint32_t number) const;
    QString valueText(std::uint32_t number) const;
    QString rowText(std::uint32_t number) const { return keyText(number) + valueText(number); }
    // The row text of a value reached by a member name (none for the top and array elements);
    // reads only the value, so any thread may ask.
    static QString rowText(const std::string* key, const nlohmann::json* value);
    QColor valueColor(std::uint32_t number, const QPalette& palette) const;
    // "root" followed by one component per level down to the item.
    QString keyPath(std::uint32_t number) const;

    // The order of the members, shared with searches off the main thread; none when the
    // document's order is the value's.
    const std::shared_ptr<const JsonDocumentOrder>& documentOrder() const { return order_; }

    // Makes every item (for a whole expansion or the search index).
    void makeAll();
    bool isComplete() const { return complete_; }

    // Memory the items take, for measurements.
    std::size_t memoryUse() const { return items_.size() * sizeof(JsonItem); }

private:
    std::shared_ptr<const FlowHttpMessageBody> body_;
    std::shared_ptr<const JsonDocumentOrder> order_;
    std::deque<JsonItem> items_;
    bool complete_ = false;
};

} // namespace Quorvel
