#pragma once

#include "Quorvel/Core/FlowHttpMessageBody.h"

#include <QColor>
#include <QString>

class QPalette;

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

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

// The items of one JSON body, the top item numbered 0. Keeps the body alive.
class JsonItemTree {
public:
    enum class Kind { string, number, boolean, object, array, null };

    explicit JsonItemTree(std::shared_ptr<const FlowHttpMessageBody> body);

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
    QColor valueColor(std::uint32_t number, const QPalette& palette) const;
    // "root" followed by one component per level down to the item.
    QString keyPath(std::uint32_t number) const;

    // Makes every item (for a whole expansion or the search index).
    void makeAll();
    bool isComplete() const { return complete_; }

    // Memory the items take, for measurements.
    std::size_t memoryUse() const { return items_.size() * sizeof(JsonItem); }

private:
    std::shared_ptr<const FlowHttpMessageBody> body_;
    std::deque<JsonItem> items_;
    bool complete_ = false;
};

} // namespace Quorvel
