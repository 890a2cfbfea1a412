#pragma once

#include "Quorvel/App/QuorvelCoreObserver.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainerItem.h"
#include "Quorvel/Core/FlowStoreObserver.h"
#include "Quorvel/Session/TolvanSession.h"

#include <QObject>
#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace Quorvel {

class QuorvelCore;

// The user's rules in sidebar order, one per core (QuorvelCore::userRuleContainer). It turns the
// enabled ones into the store's active rule list whenever something that affects them changes
// (unless inside performUpdates), loads the saved rules at launch, writes them into the core's
// session before it is saved, and moves the ids of the flows each rule acted on into its item
// when the store announces those flows. Main thread.
class UserRuleContainer : public QObject, public FlowStoreObserver, public QuorvelCoreObserver {
    Q_OBJECT
    Q_PROPERTY(std::vector<std::shared_ptr<Quorvel::UserRuleContainerItem>> children READ children WRITE setChildren
                   NOTIFY childrenChanged)

public:
    using Item = UserRuleContainerItem;
    using Items = std::vector<std::shared_ptr<Item>>;
    // Saved flow id to the id the store gave the flow at launch.
    using IdMap = std::map<std::int64_t, std::int64_t>;

    // Joins the core's store observers and core observers.
    explicit UserRuleContainer(QuorvelCore& core);
    ~UserRuleContainer() override;

    // Held weakly: when the core is gone, pushing and loading do nothing.
    QuorvelCore* core() const;

    const Items& children() const { return children_; }
    // The one way to change the list: detaches the old items, attaches the new ones, announces
    // the change and pushes the rules.
    void setChildren(Items children);

    // Depth of open performUpdates calls; pushing waits while it is above 0. (Spelt as the
    // design names it.)
    unsigned updateTranscationLevel() const { return updateTranscationLevel_; }
    // Runs the changes with pushing held back, then pushes once when the outermost call ends.
    void performUpdates(const std::function<void()>& changes);

    // Hands the enabled rules, in order and under their conditions, to the store's proxy side.
    void pushRulesToCore();

    // Moves the item at `from` to the drop position `to`, counted in the list before the move:
    // two changes of `children`. Callers keep the indexes in range and wrap it in performUpdates.
    void moveItem(std::size_t from, std::size_t to);
    // Drops these items from the list (one change), then closes the editor window of each of
    // them, those that were not in the list included.
    void removeItems(const Items& items);
    // Puts these items in place of the whole list (one change) and closes the editor window of
    // each item that left it: an editor of a rule no longer in the list would apply to nothing.
    void replaceItems(Items items);

    // Replaces the list with the rules of the core's flowless session, their flow ids mapped
    // through `idMap` (ids without a new id are dropped). Called once at launch.
    void load(const IdMap& idMap);
    // Writes one rule record per item, in order, as the session's rules (an empty list when
    // there are none), with no flows.
    void sessionNeedUpdate(QuorvelCore& core);
    void sessionNeedUpdateWithCore(QuorvelCore& core) override { sessionNeedUpdate(core); }

    void flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) override;
    void flowUpdateDidComplete(const std::shared_ptr<Flow>& flow) override;
    void flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) override;
    void flowDidDrop(std::int64_t id) override;

    // How many matches, over all rules, wait for their flow's next update.
    std::size_t heldFlowIdCount() const;

    // The record of an item as session and rules files keep it.
    static TolvanSession::Rule ruleRecord(const Item& item);
    // A new item from a record, enabled or not as it says, with no flow ids.
    static std::shared_ptr<Item> makeItem(const TolvanSession::Rule& rule);

signals:
    void childrenChanged();
    // A new active rule list went to the proxy side.
    void rulesPushed();

private:
    Items childrenExcept(const Items& items) const;
    static void closeEditors(const Items& items);

    // An updater whose matches were taken, and its item: kept until the item leaves the list or
    // gets a new updater, and checked at the end of each transaction.
    struct Slot {
        std::shared_ptr<Item> item;
        std::shared_ptr<Item::FlowIdUpdater> updater;
    };
    static constexpr std::size_t slotsPerTable = 64;

    void announceFlowIds();
    void takePendingMatches();
    std::size_t makeSlot(const std::shared_ptr<Item>& item);
    bool isCurrent(const Slot& slot) const;
    void freeStaleSlots();
    void releaseMatches(std::span<const std::int64_t> ids);

    QPointer<QuorvelCore> core_;
    Items children_;
    unsigned updateTranscationLevel_ = 0;
    // Items whose flowIds grew in the batch being run, announced when it ends.
    std::vector<std::weak_ptr<Item>> itemsToAnnounce_;
    bool announceScheduled_ = false;
    // Matches taken from the updaters whose flow has not been updated since: one bit per slot,
    // so that an update looks its id up once for all rules.
    std::vector<FlowIdMap<std::uint64_t>> matches_;
    std::vector<Slot> slots_; // a free slot has no updater
};

} // namespace Quorvel
