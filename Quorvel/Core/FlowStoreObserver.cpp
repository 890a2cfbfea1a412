/*
 * Keeps the raw pointers in a table from outliving their observers. A dying observer removes
 * itself from each table that still exists. During a forEach walk its entry is only blanked, so
 * the walk's indices stay good.
 */
#include "Quorvel/Core/FlowStoreObserver.h"

#include <algorithm>

namespace Quorvel {

FlowStoreObserver::~FlowStoreObserver() {
    for (const auto& weakTable : tables_) {
        if (auto table = weakTable.lock()) table->remove(this);
    }
}

void FlowStoreObserver::flowDidDrop(std::int64_t) {}

void FlowRemovalObserver::flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) {
    if (flows.empty()) return;
    // The pointers serve as identities for lookup; `flows` keeps the objects alive during the
    // call.
    std::unordered_set<const Flow*> removed;
    removed.reserve(flows.size());
    for (const auto& flow : flows) removed.insert(flow.get());
    removed_(removed);
}

void FlowStoreObserver::Table::add(FlowStoreObserver* observer) {
    // A second entry would make forEach call the observer twice.
    if (contains(observer)) return;
    members_.push_back(observer);
}

void FlowStoreObserver::Table::remove(FlowStoreObserver* observer) {
    for (auto& member : members_) {
        if (member == observer) member = nullptr;
    }
    // Walks can nest, so only a count of zero allows entries to shift.
    if (walking_ == 0) compact();
}

std::size_t FlowStoreObserver::Table::count() const {
    return static_cast<std::size_t>(std::count_if(members_.begin(), members_.end(), [](auto* m) { return m != nullptr; }));
}

bool FlowStoreObserver::Table::contains(const FlowStoreObserver* observer) const {
    return std::find(members_.begin(), members_.end(), observer) != members_.end();
}

void FlowStoreObserver::Table::compact() {
    members_.erase(std::remove(members_.begin(), members_.end(), nullptr), members_.end());
}

} // namespace Quorvel
