/*
 * Mirrors the top level of a URL hierarchy into a flat, filterable list of origins and relays
 * changes to one listener. Store notifications file or drop flows in the hierarchy, which then
 * calls back here as its own listener. Callbacks about deeper nodes are passed on if their origin
 * is listed; callbacks about origins become edits of `children_`. Those edits go through
 * `insertRows` and `removeRows`, which announce them with a null parent, and `childrenChanged` is
 * emitted once the list has settled.
 */
#include "Quorvel/Core/PathList.h"

#include "Quorvel/Core/EmptyPathTreeItem.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"

#include <algorithm>

namespace Quorvel {

PathList::PathList(FlowStore& store)
    : placeholder_(std::make_shared<EmptyPathTreeItem>()), urlHierarchy_(std::make_shared<URLHierarchy>()) {
    // The hierarchy is filled before this object listens to it, so the first fill causes no
    // callbacks and the origins are copied in one go. No host filter can be set yet, so none is
    // applied.
    for (const auto& flow : store.flows().values()) urlHierarchy_->add(*flow->request()->url(), flow->id());
    for (const auto& origin : urlHierarchy_->children()) children_.push_back(origin);
    if (children_.empty()) children_.push_back(placeholder_);
    urlHierarchy_->setListener(this);
    store.addObserver(this);
}

PathList::~PathList() {
    // The hierarchy is shared and may outlive this list, so it must not keep a pointer to it.
    urlHierarchy_->setListener(nullptr);
}

bool PathList::showsPlaceholder() const {
    return children_.size() == 1 && children_.front() == placeholder_;
}

std::optional<std::size_t> PathList::rowOf(const URLHierarchyPathSegment& origin) const {
    // The placeholder is no node of the hierarchy, so it is kept out of the row comparisons below.
    if (origin.parentSegment() || showsPlaceholder()) return std::nullopt;
    // Listed origins keep the hierarchy's order: unfiltered, the rows are the same.
    const std::size_t row = origin.row();
    if (row < children_.size() && children_[row].get() == &origin) return row;
    // With a filter the listed nodes may have hierarchy rows 0, 2 and 5. Row 5 is then found at
    // place 2, while row 3 also lands on place 2, where the identity check turns it down.
    const auto found = std::lower_bound(children_.begin(), children_.end(), row,
                                        [](const auto& node, std::size_t r) { return node->row() < r; });
    if (found == children_.end() || found->get() != &origin) return std::nullopt;
    return static_cast<std::size_t>(found - children_.begin());
}

bool PathList::isListed(const URLHierarchyPathSegment* node) const {
    while (node->parentSegment()) node = node->parentSegment();
    return rowOf(*node).has_value();
}

void PathList::insertRows(std::size_t row, const Children& nodes) {
    if (nodes.empty()) return;
    // The listener hears of the rows before and after the edit, with the same numbers both times;
    // `children_` must not change in between by other means.
    if (listener_) listener_->willInsertNodes(nullptr, row, nodes.size());
    children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(row), nodes.begin(), nodes.end());
    if (listener_) listener_->didInsertNodes(nullptr, row, nodes.size());
}

void PathList::removeRows(std::size_t row, std::size_t count) {
    if (count == 0) return;
    if (listener_) listener_->willRemoveNodes(nullptr, row, count);
    // The listener may still look at the nodes until it has heard.
    const Children gone(children_.begin() + static_cast<std::ptrdiff_t>(row),
                        children_.begin() + static_cast<std::ptrdiff_t>(row + count));
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(row),
                    children_.begin() + static_cast<std::ptrdiff_t>(row + count));
    if (listener_) listener_->didRemoveNodes(nullptr, row, count);
}

void PathList::updateChildren() {
    Children next;
    for (const auto& origin : urlHierarchy_->children()) {
        if (passes(*origin)) next.push_back(origin);
    }
    if (showsPlaceholder()) {
        // The placeholder stays and nothing is announced, since nothing was listed before and
        // nothing is now.
        if (next.empty()) return;
        removeRows(0, 1);
    }
    // Taken after the placeholder has gone, so replacing it with origins counts as a change.
    const Children before = children_;
    // Both lists follow the hierarchy's order: one merge finds which listed origins stay.
    std::vector<bool> stays(children_.size(), false);
    // Example: with hierarchy A, B, C, D, listed A, B, D and `next` B, C, D, the merge marks B and
    // D. A is then removed at row 0, and C is inserted at row 1.
    for (std::size_t i = 0, j = 0; i < children_.size() && j < next.size();) {
        if (children_[i] == next[j]) {
            stays[i++] = true;
            ++j;
        } else if (children_[i]->row() < next[j]->row()) {
            ++i;
        } else {
            ++j;
        }
    }
    // Leaving runs from the end, so the rows before them hold.
    for (std::size_t end = children_.size(); end > 0;) {
        if (stays[end - 1]) {
            --end;
            continue;
        }
        std::size_t start = end - 1;
        while (start > 0 && !stays[start - 1]) --start;
        removeRows(start, end - start);
        end = start;
    }
    // What stays is now a subsequence of `next`: joining runs go in between.
    for (std::size_t i = 0; i < next.size();) {
        if (i < children_.size() && children_[i] == next[i]) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < next.size() && !(i < children_.size() && children_[i] == next[end])) ++end;
        insertRows(i, Children(next.begin() + static_cast<std::ptrdiff_t>(i), next.begin() + static_cast<std::ptrdiff_t>(end)));
        i = end;
    }
    if (children_.empty()) insertRows(0, {placeholder_});
    if (children_ != before) emit childrenChanged();
}

void PathList::willInsertNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) {
    // New origins are not announced here: whether they pass the filter is settled in
    // `didInsertNodes`, which reports its own rows.
    if (parent && listener_ && isListed(parent)) listener_->willInsertNodes(parent, row, count);
}

void PathList::didInsertNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) {
    if (parent) {
        if (listener_ && isListed(parent)) listener_->didInsertNodes(parent, row, count);
        return;
    }
    // New origins join the end of the hierarchy's list, so they follow every listed one.
    Children joining;
    for (std::size_t i = row; i < row + count; ++i) {
        const auto& origin = urlHierarchy_->children()[i];
        if (passes(*origin)) joining.push_back(origin);
    }
    if (joining.empty()) return;
    // The placeholder leaves first, so that the size used as the insertion row counts origins
    // only.
    if (showsPlaceholder()) removeRows(0, 1);
    insertRows(children_.size(), joining);
    emit childrenChanged();
}

void PathList::willRemoveNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) {
    if (parent) {
        if (listener_ && isListed(parent)) listener_->willRemoveNodes(parent, row, count);
        return;
    }
    // The leaving origins that are listed form one run of the list.
    std::optional<std::size_t> first;
    std::size_t listed = 0;
    for (std::size_t i = row; i < row + count; ++i) {
        // This has to happen before the hierarchy drops the nodes, because both the lookup by
        // index and `rowOf` need them in place. If rows 1 to 3 leave and rows 0, 2, 3 and 5 are
        // listed, places 1 and 2 go.
        if (const auto at = rowOf(*urlHierarchy_->children()[i])) {
            if (!first) first = *at;
            ++listed;
        }
    }
    if (!first) return;
    removeRows(*first, listed);
    if (children_.empty()) insertRows(0, {placeholder_});
    emit childrenChanged();
}

void PathList::didRemoveNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) {
    // Leaving origins were already taken out and announced in `willRemoveNodes`, so a null parent
    // needs nothing more.
    if (parent && listener_ && isListed(parent)) listener_->didRemoveNodes(parent, row, count);
}

void PathList::flowCountDidChange(const URLHierarchyPathSegment& node) {
    if (listener_ && isListed(&node)) listener_->flowCountDidChange(node);
}

void PathList::flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) {
    if (flow->response() && cause.kind == FlowStoreUpdateCause::Kind::network && !cause.isNew) return;
    urlHierarchy_->add(*flow->request()->url(), flow->id());
}

void PathList::flowUpdateDidComplete(const std::shared_ptr<Flow>&) {}

void PathList::flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) {
    std::size_t filed = 0;
    for (const auto& flow : flows) {
        if (urlHierarchy_->nodeOfFlow(flow->id())) ++filed;
    }
    // Clearing the store empties the tree as one change rather than node by node.
    if (filed == urlHierarchy_->flowCount()) {
        urlHierarchy_->removeAll();
        return;
    }
    for (const auto& flow : flows) urlHierarchy_->remove(flow->id());
}

} // namespace Quorvel
