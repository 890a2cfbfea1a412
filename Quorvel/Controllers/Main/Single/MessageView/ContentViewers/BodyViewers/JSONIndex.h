#pragma once

#include "Quorvel/Views/FindBar.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace Quorvel {

class JsonDocumentOrder;
class JsonItemTree;

// The search text of a JSON tree: the row texts of all items laid one after another in the order
// a fully expanded outline lists them (pre-order). It keeps each item's start position, so
// finding the item of a position is a binary search; the texts themselves are made again when
// asked.
class JSONIndex {
public:
    struct FindResult {
        QString string;
        std::uint32_t itemIndex = 0; // pre-order number
        FindRange range;
        FindRange matchedRangeInItem;
    };

    // An empty index.
    JSONIndex() = default;
    // Makes every item of the tree.
    explicit JSONIndex(JsonItemTree& tree);

    std::size_t itemCount() const { return preorder_.size(); }
    qsizetype totalLength() const { return starts_.empty() ? 0 : starts_.back(); }
    std::optional<FindRange> rangeOfItem(std::size_t index) const;
    std::optional<FindResult> locate(qsizetype location, qsizetype length) const;

    // Between pre-order numbers and the tree's item numbers.
    std::uint32_t itemNumber(std::size_t index) const { return preorder_[index]; }
    std::uint32_t preorderNumber(std::uint32_t itemNumber) const { return preorderOfItem_[itemNumber]; }

private:
    const JsonItemTree* tree_ = nullptr; // not owned; outlives the index
    std::vector<std::uint32_t> preorder_;
    std::vector<std::uint32_t> preorderOfItem_;
    // starts_[i] is item i's start; one more entry holds the total length.
    std::vector<qsizetype> starts_;
};

// The values of a JSON body in pre-order (the rows of a fully expanded outline), made from the
// body's value and member order alone, which never change: a large body is searched with it off
// the main thread while the outline goes on making its own items. An entry is a place in the
// list; a value is reached from the outline's top by its positions among its siblings.
class JSONSearchList {
public:
    struct Entry {
        const std::string* key = nullptr; // the member name; none for the top and array elements
        const nlohmann::json* value = nullptr;
        std::uint32_t parent = 0;
        std::uint32_t end = 0; // the entry after the value's subtree
    };
    // A place in the text of an entry's row, in UTF-16 units.
    struct Position {
        std::uint32_t entry = 0;
        qsizetype offset = 0;
    };
    struct Match {
        std::uint32_t entry = 0;
        qsizetype offset = 0;
        qsizetype length = 0;
    };

    // Nothing (an empty list) when `cancelled` is set while it is made.
    JSONSearchList(const nlohmann::json& top, const JsonDocumentOrder* order, const std::atomic<bool>& cancelled);

    std::size_t size() const { return entries_.size(); }
    const Entry& operator[](std::size_t entry) const { return entries_[entry]; }
    std::vector<std::uint32_t> pathOf(std::uint32_t entry) const;
    std::optional<std::uint32_t> entryOf(const std::vector<std::uint32_t>& path) const;

    // The first match forward from the position (starting at or after it), or backward (ending
    // at or before it), within one row each; with `wrap` the search goes on from the other end.
    // Nothing when there is none or `cancelled` is set.
    std::optional<Match> find(const QString& needle, Qt::CaseSensitivity cs, bool forward, bool wrap, Position from,
                              const std::atomic<bool>& cancelled) const;

private:
    std::vector<Entry> entries_;
};

} // namespace Quorvel
