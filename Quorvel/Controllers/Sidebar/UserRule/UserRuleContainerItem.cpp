#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainerItem.h"

#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"

namespace Quorvel {

void UserRuleContainerItem::FlowIdUpdater::ruleDidMatch(std::int64_t id) {
    std::lock_guard lock(mutex_);
    if (pendingFlowIds_.insert(id).second) pendingCount_.fetch_add(1, std::memory_order_release);
}

bool UserRuleContainerItem::FlowIdUpdater::takePendingFlowId(std::int64_t id, FlowIds& flowIds) {
    bool pending = taken_.erase(id) != 0;
    // A match is reported before the store posts the update that announces it, so a count of 0
    // here means nothing new is pending for this update.
    if (!pending && pendingCount_.load(std::memory_order_acquire) != 0) {
        {
            std::lock_guard lock(mutex_);
            // Ids matched again while already taken stay behind: they are counted once.
            taken_.merge(pendingFlowIds_);
            pendingCount_.store(pendingFlowIds_.size(), std::memory_order_release);
        }
        pending = taken_.erase(id) != 0;
    }
    if (!pending) return false;
    // The flat id set grows by doubling: no allocation per counted flow.
    flowIds.insert(id);
    return true;
}

void UserRuleContainerItem::FlowIdUpdater::releaseFlowIds(std::span<const std::int64_t> ids) {
    if (taken_.empty() && pendingCount_.load(std::memory_order_acquire) == 0) return;
    for (const std::int64_t id : ids) taken_.erase(id);
    std::lock_guard lock(mutex_);
    for (const std::int64_t id : ids) pendingFlowIds_.erase(id);
    pendingCount_.store(pendingFlowIds_.size(), std::memory_order_release);
}

std::size_t UserRuleContainerItem::FlowIdUpdater::heldFlowIdCount() {
    std::lock_guard lock(mutex_);
    return pendingFlowIds_.size() + taken_.size();
}

UserRuleContainerItem::UserRuleContainerItem(std::string name, UserFlowRuleFilter ruleFilter,
                                             TypedUserFlowRuleContent typedRuleContent)
    : flowIdUpdater_(std::make_shared<FlowIdUpdater>()),
      name_(std::move(name)),
      ruleFilter_(std::move(ruleFilter)),
      typedRuleContent_(std::move(typedRuleContent)) {}

UserRuleContainerItem::~UserRuleContainerItem() = default;

UserRuleContainer* UserRuleContainerItem::container() const {
    return container_;
}

void UserRuleContainerItem::pushRules() {
    if (container_) container_->pushRulesToCore();
}

void UserRuleContainerItem::setName(std::string name) {
    name_ = std::move(name);
    emit nameChanged();
}

void UserRuleContainerItem::setIsEnabled(bool isEnabled) {
    isEnabled_ = isEnabled;
    emit isEnabledChanged();
    pushRules();
}

void UserRuleContainerItem::setRuleFilter(UserFlowRuleFilter ruleFilter) {
    ruleFilter_ = std::move(ruleFilter);
    pushRules();
}

void UserRuleContainerItem::setTypedRuleContent(TypedUserFlowRuleContent typedRuleContent) {
    typedRuleContent_ = std::move(typedRuleContent);
    flowIdUpdater_ = std::make_shared<FlowIdUpdater>();
    pushRules();
}

void UserRuleContainerItem::setFlowIds(FlowIds flowIds) {
    flowIds_ = std::move(flowIds);
    emit flowIdsChanged();
}

} // namespace Quorvel
