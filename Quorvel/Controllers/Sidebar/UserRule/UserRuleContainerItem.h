#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/FilterRuleDelegate.h"
#include "Quorvel/Controllers/Sidebar/UserRule/TypedUserFlowRuleContent.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleFilter.h"
#include "Quorvel/Core/FlowFilter.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quorvel {

class UserRuleContainer;

// One rule of the sidebar (UserRuleContainer::Item): its name, switch, condition and content,
// and the flows its rules acted on, which the sidebar counts and filters by. Changes that affect
// the active rules push them through the container it is in. Main thread, except its updater.
class UserRuleContainerItem : public QObject, public FlowFilter {
    Q_OBJECT
    Q_PROPERTY(std::string name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(bool isEnabled READ isEnabled WRITE setIsEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(Quorvel::FlowFilter::FlowIds flowIds READ flowIds WRITE setFlowIds NOTIFY flowIdsChanged)
    Q_PROPERTY(qsizetype flowCount READ flowCount NOTIFY flowIdsChanged)

public:
    // The delegate of this item's rule values: collects the ids of the flows they act on until
    // the container takes them, when the store announces a flow on the main thread. A rule's
    // match inserts at once, under a lock held for a set operation only, so the main thread
    // never waits on another thread.
    class FlowIdUpdater final : public FilterRuleDelegate, public std::enable_shared_from_this<FlowIdUpdater> {
    public:
        explicit FlowIdUpdater(UserRuleContainerItem* item) : item_(item) {}
        // Any thread.
        void ruleDidMatch(std::int64_t id) override;
        // Any thread: the item says so on the main thread, once for the changes told meanwhile.
        void ruleStateDidChange() override;
        // Main thread. Without the lock: most updates find nothing new.
        bool hasPendingFlowIds() const { return pendingCount_.load(std::memory_order_acquire) != 0; }
        // Main thread. Hands over every id matched since the last call.
        FlowIds takePendingFlowIds();
        // Main thread. Forgets these ids: their flows will never be announced, so a match
        // waiting for them would stay for the life of the program.
        void releaseFlowIds(std::span<const std::int64_t> ids);
        // Main thread.
        std::size_t pendingFlowIdCount();

    private:
        friend class UserRuleContainer;
        std::mutex mutex_;
        // Flat: once grown, a match allocates nothing. Guarded by mutex_.
        FlowIds pendingFlowIds_;
        // The size of pendingFlowIds_, read without the lock.
        std::atomic<std::size_t> pendingCount_{0};
        // Where the container keeps the matches it took from this updater; -1 for none. Main
        // thread only.
        int slot_ = -1;
        // Set once on the main thread; read there only.
        const QPointer<UserRuleContainerItem> item_;
        std::atomic<bool> stateChangePending_{false};
    };

    UserRuleContainerItem(std::string name, UserFlowRuleFilter ruleFilter, TypedUserFlowRuleContent typedRuleContent);
    ~UserRuleContainerItem() override;

    // The container whose children hold this item; none while it is in no list.
    UserRuleContainer* container() const;
    const std::shared_ptr<FlowIdUpdater>& flowIdUpdater() const { return flowIdUpdater_; }
    // Always none: a rule is a leaf of the sidebar tree.
    std::optional<std::vector<std::shared_ptr<UserRuleContainerItem>>> children() const { return std::nullopt; }

    const std::string& name() const { return name_; }
    void setName(std::string name);
    bool isEnabled() const { return isEnabled_; }
    void setIsEnabled(bool isEnabled);
    const UserFlowRuleFilter& ruleFilter() const { return ruleFilter_; }
    void setRuleFilter(UserFlowRuleFilter ruleFilter);
    const TypedUserFlowRuleContent& typedRuleContent() const { return typedRuleContent_; }
    // Also gives the item a new updater: matches its old rules report from now on are dropped.
    void setTypedRuleContent(TypedUserFlowRuleContent typedRuleContent);

    // The rule editor window open for this item, closed through its close() slot when the item is
    // removed; held weakly.
    QObject* editorWindow() const { return editorWindow_; }
    void setEditorWindow(QObject* window) { editorWindow_ = window; }

    const FlowIds& flowIds() const override { return flowIds_; }
    void setFlowIds(FlowIds flowIds);
    qsizetype flowCount() const { return static_cast<qsizetype>(flowIds_.size()); }

signals:
    void nameChanged();
    void isEnabledChanged();
    void flowIdsChanged();
    // What the rule's content tells of its state changed (ScriptingRule::Content::stuck).
    void ruleStateChanged();

private:
    friend class UserRuleContainer;
    void pushRules();

    QPointer<UserRuleContainer> container_;
    std::shared_ptr<FlowIdUpdater> flowIdUpdater_;
    std::string name_;
    bool isEnabled_ = true;
    UserFlowRuleFilter ruleFilter_;
    TypedUserFlowRuleContent typedRuleContent_;
    QPointer<QObject> editorWindow_;
    FlowIds flowIds_;
    bool flowIdsAnnouncePending_ = false; // listed in its container's items to announce
};

} // namespace Quorvel
