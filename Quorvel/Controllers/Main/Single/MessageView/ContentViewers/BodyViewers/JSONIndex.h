#pragma once

#include "Quorvel/Views/FindBar.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace Quorvel {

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

} // namespace Quorvel
