#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainerItem.h"

#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"

#include "CoreTolvan/Util/DispatchQueue.h"

#include <utility>

namespace Quorvel {

void UserRuleContainerItem::FlowIdUpdater::ruleDidMatch(std::int64_t id) {
    std::lock_guard lock(mutex_);
    if (pendingFlowIds_.insert(id).second) pendingCount_.store(pendingFlowIds_.size(), std::memory_order_release);
}

void UserRuleContainerItem::FlowIdUpdater::ruleStateDidChange() {
    if (stateChangePending_.exchange(true)) return;
    CoreTolvan::MainQueue::async([updater = weak_from_this()] {
        const auto self = updater.lock();
        if (!self) return;
        self->stateChangePending_ = false;
        if (self->item_) emit self->item_->ruleStateChanged();
    });
}

FlowFilter::FlowIds UserRuleContainerItem::FlowIdUpdater::takePendingFlowIds() {
    std::lock_guard lock(mutex_);
    pendingCount_.store(0, std::memory_order_release);
    return std::exchange(pendingFlowIds_, {});
}

void UserRuleContainerItem::FlowIdUpdater::releaseFlowIds(std::span<const std::int64_t> ids) {
    if (!hasPendingFlowIds()) return;
    std::lock_guard lock(mutex_);
    for (const std::int64_t id : ids) pendingFlowIds_.erase(id);
    pendingCount_.store(pendingFlowIds_.size(), std::memory_order_release);
}

std::size_t UserRuleContainerItem::FlowIdUpdater::pendingFlowIdCount() {
    std::lock_guard lock(mutex_);
    return pendingFlowIds_.size();
}

UserRuleContainerItem::UserRuleContainerItem(std::string name, UserFlowRuleFilter ruleFilter,
                                             TypedUserFlowRuleContent typedRuleContent)
    : flowIdUpdater_(std::make_shared<FlowIdUpdater>(this)),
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
    flowIdUpdater_ = std::make_shared<FlowIdUpdater>(this);
    // A new content starts with a state of its own.
    emit ruleStateChanged();
    pushRules();
}

void UserRuleContainerItem::setFlowIds(FlowIds flowIds) {
    flowIds_ = std::move(flowIds);
    emit flowIdsChanged();
}

} // namespace Quorvel
