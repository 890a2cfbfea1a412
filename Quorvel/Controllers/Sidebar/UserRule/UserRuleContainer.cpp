#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Sidebar/UserRule/PredicateFilterRule.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"

#include <QMetaObject>

#include <algorithm>
#include <bit>
#include <utility>
#include <unordered_set>

namespace Quorvel {

UserRuleContainer::UserRuleContainer(QuorvelCore& core) : core_(&core) {
    core.store().addObserver(this);
    core.observers().add(this);
}

QuorvelCore* UserRuleContainer::core() const {
    return core_;
}

UserRuleContainer::~UserRuleContainer() {
    for (const auto& item : children_) item->container_ = nullptr;
    for (const auto& slot : slots_) {
        if (slot.updater) slot.updater->slot_ = -1;
    }
    for (const auto& weakItem : itemsToAnnounce_) {
        if (const auto item = weakItem.lock()) item->flowIdsAnnouncePending_ = false;
    }
}

void UserRuleContainer::setChildren(Items children) {
    for (const auto& item : children_) item->container_ = nullptr;
    children_ = std::move(children);
    for (const auto& item : children_) item->container_ = this;
    emit childrenChanged();
    pushRulesToCore();
}

void UserRuleContainer::performUpdates(const std::function<void()>& changes) {
    ++updateTranscationLevel_;
    try {
        changes();
    } catch (...) {
        --updateTranscationLevel_;
        throw;
    }
    --updateTranscationLevel_;
    pushRulesToCore();
}

void UserRuleContainer::pushRulesToCore() {
    if (updateTranscationLevel_ != 0) return;
    freeStaleSlots();
    if (!core_) return;
    FlowRules rules;
    for (const auto& item : children_) {
        if (!item->isEnabled()) continue;
        auto rule = item->typedRuleContent().content().makeRule(item->flowIdUpdater());
        auto logName = "\"" + item->name() + "\" (" +
                       std::string(TypedUserFlowRuleContent::title(item->typedRuleContent().type())) + ")";
        rules.push_back(std::make_shared<const PredicateFilterRule>(item->ruleFilter(), std::move(rule), std::move(logName)));
    }
    // Takes effect on the proxy queue, after whatever was asked of it before.
    core_->store().setRules(std::move(rules));
    emit rulesPushed();
}

void UserRuleContainer::moveItem(std::size_t from, std::size_t to) {
    Items items = children_;
    auto item = items[from];
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(from));
    setChildren(items);
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(from < to ? to - 1 : to), std::move(item));
    setChildren(std::move(items));
}

void UserRuleContainer::removeItems(const Items& items) {
    setChildren(childrenExcept(items));
    closeEditors(items);
}

void UserRuleContainer::replaceItems(Items items) {
    Items left = childrenExcept(items);
    setChildren(std::move(items));
    closeEditors(left);
}

UserRuleContainer::Items UserRuleContainer::childrenExcept(const Items& items) const {
    std::unordered_set<const Item*> excluded;
    for (const auto& item : items) excluded.insert(item.get());
    Items kept;
    for (const auto& child : children_) {
        if (!excluded.count(child.get())) kept.push_back(child);
    }
    return kept;
}

void UserRuleContainer::closeEditors(const Items& items) {
    for (const auto& item : items) {
        if (QObject* window = item->editorWindow()) QMetaObject::invokeMethod(window, "close");
    }
}

TolvanSession::Rule UserRuleContainer::ruleRecord(const Item& item) {
    std::set<std::int64_t> flowIds(item.flowIds().begin(), item.flowIds().end());
    return TolvanSession::Rule{item.name(), item.isEnabled(), item.ruleFilter(), std::move(flowIds),
                               item.typedRuleContent()};
}

std::shared_ptr<UserRuleContainer::Item> UserRuleContainer::makeItem(const TolvanSession::Rule& rule) {
    auto item = std::make_shared<Item>(rule.name, rule.filter, rule.ruleContent);
    item->isEnabled_ = rule.isEnabled;
    return item;
}

void UserRuleContainer::load(const IdMap& idMap) {
    if (!core_) return;
    const auto& rules = core_->flowlessSession().rules;
    Items items;
    if (rules) {
        for (const auto& rule : *rules) {
            auto item = makeItem(rule);
            FlowFilter::FlowIds flowIds;
            for (const std::int64_t saved : rule.flowIds) {
                if (const auto found = idMap.find(saved); found != idMap.end()) flowIds.insert(found->second);
            }
            item->flowIds_ = std::move(flowIds);
            items.push_back(std::move(item));
        }
    }
    setChildren(std::move(items));
}

void UserRuleContainer::sessionNeedUpdate(QuorvelCore& core) {
    std::vector<TolvanSession::Rule> rules;
    rules.reserve(children_.size());
    for (const auto& item : children_) rules.push_back(ruleRecord(*item));
    TolvanSession& session = core.flowlessSession();
    session.rules = std::move(rules);
    session.flows.reset();
}

void UserRuleContainer::flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause) {
    // A match is reported before the store posts the update that follows it: whatever this
    // update must count has reached the updaters by now.
    for (const auto& item : children_) {
        if (item->flowIdUpdater_->hasPendingFlowIds()) {
            takePendingMatches();
            break;
        }
    }
    const std::int64_t id = flow->id();
    bool changed = false;
    for (std::size_t table = 0; table < matches_.size(); ++table) {
        const auto found = matches_[table].find(id);
        if (found == matches_[table].end()) continue;
        std::uint64_t bits = found->second;
        matches_[table].erase(found);
        for (; bits != 0; bits &= bits - 1) {
            const Slot& slot = slots_[table * slotsPerTable + static_cast<std::size_t>(std::countr_zero(bits))];
            // Outside a transaction every slot is current.
            if (updateTranscationLevel_ != 0 && !isCurrent(slot)) continue;
            Item& item = *slot.item;
            // In place: a rule that acts on every flow must not copy its growing set each time.
            // The set changes now, since the store filters this very update by it.
            item.flowIds_.insert(id);
            if (!item.flowIdsAnnouncePending_) {
                item.flowIdsAnnouncePending_ = true;
                itemsToAnnounce_.push_back(slot.item);
            }
            changed = true;
        }
    }
    if (!changed || announceScheduled_) return;
    // One announcement per item for a whole batch of updates: a burst of traffic would otherwise
    // wake every listener once per flow and rule.
    announceScheduled_ = true;
    CoreTolvan::MainQueue::afterCurrentBatch([container = QPointer<UserRuleContainer>(this)] {
        if (container) container->announceFlowIds();
    });
}

void UserRuleContainer::takePendingMatches() {
    for (const auto& item : children_) {
        Item::FlowIdUpdater& updater = *item->flowIdUpdater_;
        if (!updater.hasPendingFlowIds()) continue;
        if (updater.slot_ < 0) updater.slot_ = static_cast<int>(makeSlot(item));
        const auto slot = static_cast<std::size_t>(updater.slot_);
        auto& table = matches_[slot / slotsPerTable];
        const std::uint64_t bit = std::uint64_t{1} << (slot % slotsPerTable);
        // An id matched again before its update is counted once.
        for (const std::int64_t id : updater.takePendingFlowIds()) table[id] |= bit;
    }
}

std::size_t UserRuleContainer::makeSlot(const std::shared_ptr<Item>& item) {
    std::size_t slot = 0;
    while (slot < slots_.size() && slots_[slot].updater) ++slot;
    if (slot == slots_.size()) slots_.emplace_back();
    if (matches_.size() <= slot / slotsPerTable) matches_.resize(slot / slotsPerTable + 1);
    slots_[slot] = Slot{item, item->flowIdUpdater_};
    return slot;
}

bool UserRuleContainer::isCurrent(const Slot& slot) const {
    return slot.item->container_ == this && slot.item->flowIdUpdater_ == slot.updater;
}

void UserRuleContainer::freeStaleSlots() {
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        if (!slots_[slot].updater || isCurrent(slots_[slot])) continue;
        // The matches of an item that left, or of its old content, are never counted.
        auto& table = matches_[slot / slotsPerTable];
        const std::uint64_t bit = std::uint64_t{1} << (slot % slotsPerTable);
        for (auto entry = table.begin(); entry != table.end();) {
            entry->second &= ~bit;
            if (entry->second == 0) {
                entry = table.erase(entry);
            } else {
                ++entry;
            }
        }
        slots_[slot].updater->slot_ = -1;
        slots_[slot] = Slot{};
    }
}

void UserRuleContainer::releaseMatches(std::span<const std::int64_t> ids) {
    for (auto& table : matches_) {
        if (table.empty()) continue;
        for (const std::int64_t id : ids) table.erase(id);
    }
    for (const auto& item : children_) item->flowIdUpdater_->releaseFlowIds(ids);
}

std::size_t UserRuleContainer::heldFlowIdCount() const {
    std::size_t count = 0;
    for (const auto& table : matches_) {
        for (const auto& entry : table) count += static_cast<std::size_t>(std::popcount(entry.second));
    }
    for (const auto& item : children_) count += item->flowIdUpdater_->pendingFlowIdCount();
    return count;
}

void UserRuleContainer::announceFlowIds() {
    announceScheduled_ = false;
    for (const auto& weakItem : std::exchange(itemsToAnnounce_, {})) {
        if (const auto item = weakItem.lock()) {
            item->flowIdsAnnouncePending_ = false;
            emit item->flowIdsChanged();
        }
    }
}

void UserRuleContainer::flowUpdateDidComplete(const std::shared_ptr<Flow>&) {}

void UserRuleContainer::flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) {
    std::vector<std::int64_t> ids;
    ids.reserve(flows.size());
    for (const auto& flow : flows) ids.push_back(flow->id());
    // Matches still waiting for these flows would never be taken. Later ones are released as
    // their reports find the flow gone (flowDidDrop).
    releaseMatches(ids);
    for (const auto& item : children_) {
        std::size_t erased = 0;
        for (const std::int64_t id : ids) erased += item->flowIds_.erase(id);
        if (erased != 0) emit item->flowIdsChanged();
    }
}

void UserRuleContainer::flowDidDrop(std::int64_t id) {
    // Every match is reported before the store posts the report that follows it, so the match
    // of a flow that is not kept is always met here, after it was made.
    releaseMatches({&id, 1});
}

} // namespace Quorvel
