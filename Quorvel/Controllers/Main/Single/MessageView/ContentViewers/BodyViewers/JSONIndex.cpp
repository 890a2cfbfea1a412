/*
 * Lays the rows of a JSON tree out in pre-order so that text can be searched without an expanded
 * outline. JSONIndex works on the outline's items and maps positions in the joined row texts to
 * items and back. JSONSearchList is built straight from the JSON value, makes row texts as it
 * searches, and trades places with the outline as paths of sibling positions. In both, a parent
 * comes before its children and a subtree is one unbroken run.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONIndex.h"

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonItem.h"

#include <algorithm>
#include <vector>

namespace Quorvel {

JSONIndex::JSONIndex(JsonItemTree& tree) : tree_(&tree) {
    // Must come first: the count and the child numbers read below are complete only once every
    // item is made.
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
        // Siblings have consecutive numbers, and pushing them in reverse makes the first one come
        // off next. For children 1 to 3 the pushes are 3, 2, 1, so item 1 and its whole subtree
        // are visited before item 2.
        for (std::uint32_t i = tree.childCount(number); i > 0; --i) stack.push_back(first + i - 1);
    }
    // The closing entry gives the last item an end as well. Rows of 5, 3 and 4 units make starts_
    // 0, 5, 8, 12.
    starts_.push_back(position);
}

std::optional<FindRange> JSONIndex::rangeOfItem(std::size_t index) const {
    if (index >= preorder_.size()) return std::nullopt;
    return FindRange{starts_[index], starts_[index + 1] - starts_[index]};
}

// With starts 0, 5, 8 and a total of 12, location 6 and length 2 find the start 8 after it, so the
// item is number 1, with range 5 to 8 and the match at offset 1. The length is passed through
// unchecked and may reach beyond the item.
std::optional<JSONIndex::FindResult> JSONIndex::locate(qsizetype location, qsizetype length) const {
    if (preorder_.empty() || location < 0 || location >= totalLength()) return std::nullopt;
    // The last start at or before the location.
    const auto after = std::upper_bound(starts_.begin(), starts_.end() - 1, location);
    const auto index = static_cast<std::size_t>(after - starts_.begin() - 1);
    const FindRange range{starts_[index], starts_[index + 1] - starts_[index]};
    return FindResult{tree_->rowText(preorder_[index]), static_cast<std::uint32_t>(index), range,
                      FindRange{location - range.location, length}};
}

// Walks the value with its own stack, so deep nesting does not use up the call stack. For
// {"a":[1,2],"b":3} the entries are the top, a, 1, 2, b, with ends 5, 4, 3, 4, 5.
JSONSearchList::JSONSearchList(const nlohmann::json& top, const JsonDocumentOrder* order,
                               const std::atomic<bool>& cancelled) {
    using Member = JsonDocumentOrder::Member;
    struct Frame {
        std::uint32_t entry;
        std::size_t next = 0;
        const Member* const* members = nullptr;                  // objects in the document's order
        nlohmann::json::object_t::const_iterator member{};       // other objects
    };
    entries_.push_back({nullptr, &top, 0, 0});
    std::vector<Frame> stack;
    auto open = [&](std::uint32_t entry) {
        const nlohmann::json& value = *entries_[entry].value;
        Frame frame{entry};
        if (value.is_object()) {
            frame.members = order ? order->members(value) : nullptr;
            frame.member = value.get_ref<const nlohmann::json::object_t&>().begin();
        }
        stack.push_back(frame);
    };
    open(0);
    while (!stack.empty()) {
        // Looked at only when the list's size is a multiple of 65,536, to keep the test cheap. The
        // list is emptied because unfinished entries have no valid end yet.
        if ((entries_.size() & 0xFFFF) == 0 && cancelled.load(std::memory_order_relaxed)) {
            entries_.clear();
            return;
        }
        Frame& frame = stack.back();
        const nlohmann::json& value = *entries_[frame.entry].value;
        const std::size_t count = value.is_object() || value.is_array() ? value.size() : 0;
        if (frame.next >= count) {
            // Known only now: everything appended since this entry was opened belongs to its
            // subtree.
            entries_[frame.entry].end = static_cast<std::uint32_t>(entries_.size());
            stack.pop_back();
            continue;
        }
        Entry child{nullptr, nullptr, frame.entry, 0};
        if (value.is_array()) {
            child.value = &value[frame.next];
        } else if (frame.members) {
            child.key = &frame.members[frame.next]->first;
            child.value = &frame.members[frame.next]->second;
        } else {
            child.key = &frame.member->first;
            child.value = &frame.member->second;
            ++frame.member;
        }
        // Both cursors must move before open(), which can reallocate the stack and leave `frame`
        // dangling.
        ++frame.next;
        entries_.push_back(child);
        open(static_cast<std::uint32_t>(entries_.size() - 1));
    }
}

// Counts the earlier siblings at each level, hopping over their subtrees by `end`. In the example
// above, entry 3 is second in a, and a is first in the top, which gives {0, 1}. The top itself has
// an empty path.
std::vector<std::uint32_t> JSONSearchList::pathOf(std::uint32_t entry) const {
    std::vector<std::uint32_t> path;
    for (std::uint32_t at = entry; at != 0; at = entries_[at].parent) {
        std::uint32_t position = 0;
        for (std::uint32_t sibling = entries_[at].parent + 1; sibling != at; sibling = entries_[sibling].end) ++position;
        path.push_back(position);
    }
    std::reverse(path.begin(), path.end());
    return path;
}

// The reverse of pathOf(): {0, 1} leads to entry 1 and then entry 3. A position past the last
// child, or below a value without children, gives nothing.
std::optional<std::uint32_t> JSONSearchList::entryOf(const std::vector<std::uint32_t>& path) const {
    if (entries_.empty()) return std::nullopt;
    std::uint32_t entry = 0;
    for (std::uint32_t position : path) {
        std::uint32_t child = entry + 1;
        for (std::uint32_t i = 0; i < position && child < entries_[entry].end; ++i) child = entries_[child].end;
        if (child >= entries_[entry].end) return std::nullopt;
        entry = child;
    }
    return entry;
}

std::optional<JSONSearchList::Match> JSONSearchList::find(const QString& needle, Qt::CaseSensitivity cs, bool forward,
                                                          bool wrap, Position from,
                                                          const std::atomic<bool>& cancelled) const {
    const auto count = static_cast<std::uint32_t>(entries_.size());
    if (needle.isEmpty() || count == 0) return std::nullopt;
    from.entry = std::min(from.entry, count - 1);
    auto row = [this](std::uint32_t entry) { return JsonItemTree::rowText(entries_[entry].key, entries_[entry].value); };
    auto stop = [&](std::uint32_t step) { return (step & 0xFFF) == 0 && cancelled.load(std::memory_order_relaxed); };
    // Each pass searches the rows from `first` to `last` in the search's direction; the start row
    // only from the position on.
    auto pass = [&](std::uint32_t first, std::uint32_t last, std::optional<Position> start) -> std::optional<Match> {
        std::uint32_t step = 0;
        for (std::uint32_t entry = first;; entry = forward ? entry + 1 : entry - 1) {
            if (stop(++step)) return std::nullopt;
            const QString text = row(entry);
            qsizetype found = -1;
            if (forward) {
                const qsizetype at = start && entry == start->entry ? start->offset : 0;
                if (at <= text.size()) found = text.indexOf(needle, at, cs);
            } else {
                // A backward match must end by the start offset, so its beginning lies at least
                // the needle's length before it: offset 10 and a needle of 4 search back from 6. A
                // negative limit is skipped, because lastIndexOf() would count it from the end of
                // the text.
                const qsizetype limit = (start && entry == start->entry ? std::min(start->offset, text.size()) : text.size()) -
                                        needle.size();
                if (limit >= 0) found = text.lastIndexOf(needle, limit, cs);
            }
            if (found >= 0) return Match{entry, found, needle.size()};
            // Testing after the row is searched includes `last` itself and stops a backward pass
            // before the unsigned entry drops below 0.
            if (entry == last) return std::nullopt;
        }
    };
    if (auto match = forward ? pass(from.entry, count - 1, from) : pass(from.entry, 0, from)) return match;
    // A cancelled pass returns nothing, just like a fruitless one, so the flag is read again
    // before wrapping.
    if (!wrap || cancelled.load()) return std::nullopt;
    // The second pass covers all rows, the start row in full, so a sole match lying behind the
    // start position is found again.
    return forward ? pass(0, count - 1, std::nullopt) : pass(count - 1, 0, std::nullopt);
}

} // namespace Quorvel
