#include "Quorvel/App/QuorvelCoreObserver.h"

#include <algorithm>

namespace Quorvel {

QuorvelCoreObserver::~QuorvelCoreObserver() {
    for (const auto& weakTable : tables_) {
        if (auto table = weakTable.lock()) table->remove(this);
    }
}

void QuorvelCoreObserver::Table::add(QuorvelCoreObserver* observer) {
    if (!observer || contains(observer)) return;
    members_.push_back(observer);
    observer->tables_.push_back(weak_from_this());
}

void QuorvelCoreObserver::Table::remove(QuorvelCoreObserver* observer) {
    for (auto& member : members_) {
        if (member == observer) member = nullptr;
    }
    if (walking_ == 0) compact();
}

std::size_t QuorvelCoreObserver::Table::count() const {
    return static_cast<std::size_t>(std::count_if(members_.begin(), members_.end(), [](auto* m) { return m != nullptr; }));
}

bool QuorvelCoreObserver::Table::contains(const QuorvelCoreObserver* observer) const {
    return std::find(members_.begin(), members_.end(), observer) != members_.end();
}

void QuorvelCoreObserver::Table::compact() {
    members_.erase(std::remove(members_.begin(), members_.end(), nullptr), members_.end());
}

} // namespace Quorvel
