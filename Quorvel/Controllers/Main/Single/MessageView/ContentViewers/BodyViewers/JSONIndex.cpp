#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONIndex.h"

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonItem.h"

#include <algorithm>

namespace Quorvel {

JSONIndex::JSONIndex(JsonItemTree& tree) : tree_(&tree) {
    tree.makeAll();
    const std::size_t count = tree.itemCount();
    preorder_.reserve(count);
    preorderOfItem_.assign(count, 0);
    starts_.reserve(count + 1);
    // Depth-first without recursion: the stack holds items still to visit, last child on top.
    std::vector<std::uint32_t> stack{0};
    qsizetype position = 0;
    while (!stack.empty()) {
        const std::uint32_t number = stack.back();
        stack.pop_back();
        preorderOfItem_[number] = static_cast<std::uint32_t>(preorder_.size());
        preorder_.push_back(number);
        starts_.push_back(position);
        position += tree.rowText(number).size();
        const std::uint32_t first = tree.item(number).firstChild;
        for (std::uint32_t i = tree.childCount(number); i > 0; --i) stack.push_back(first + i - 1);
    }
    starts_.push_back(position);
}

std::optional<FindRange> JSONIndex::rangeOfItem(std::size_t index) const {
    if (index >= preorder_.size()) return std::nullopt;
    return FindRange{starts_[index], starts_[index + 1] - starts_[index]};
}

std::optional<JSONIndex::FindResult> JSONIndex::locate(qsizetype location, qsizetype length) const {
    if (preorder_.empty() || location < 0 || location >= totalLength()) return std::nullopt;
    // The last start at or before the location.
    const auto after = std::upper_bound(starts_.begin(), starts_.end() - 1, location);
    const auto index = static_cast<std::size_t>(after - starts_.begin() - 1);
    const FindRange range{starts_[index], starts_[index + 1] - starts_[index]};
    return FindResult{tree_->rowText(preorder_[index]), static_cast<std::uint32_t>(index), range,
                      FindRange{location - range.location, length}};
}

} // namespace Quorvel
