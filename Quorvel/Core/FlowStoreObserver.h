#pragma once

#include "Quorvel/Core/FlowStoreUpdateCause.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

namespace Quorvel {

class Flow;

// Hears of every flow the store adds, changes and removes, on the main thread. An observer
// joins with FlowStore::addObserver and leaves the store's table only when it is destroyed; the
// store never keeps it alive.
class FlowStoreObserver {
public:
    FlowStoreObserver() = default;
    FlowStoreObserver(const FlowStoreObserver&) = delete;
    FlowStoreObserver& operator=(const FlowStoreObserver&) = delete;
    virtual ~FlowStoreObserver();

    // A flow was added or changed.
    virtual void flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) = 0;
    // Every observer has handled flowDidUpdate for this flow.
    virtual void flowUpdateDidComplete(const std::shared_ptr<Flow>& flow) = 0;
    // These flows left the store.
    virtual void flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) = 0;
    // A report about this live flow found no window-side flow: it was not recorded, or it was
    // removed. No flow comes back under this id, so whatever waits for it can go.
    virtual void flowDidDrop(std::int64_t id);

    // The weak table of one store: members in the order they joined. Members that leave while
    // the table is being walked are blanked and dropped once the walk ends.
    class Table {
    public:
        void add(FlowStoreObserver* observer);
        void remove(FlowStoreObserver* observer);
        std::size_t count() const;
        bool contains(const FlowStoreObserver* observer) const;

        // Calls `call` on every member, members that join meanwhile included.
        template <typename Call>
        void forEach(Call&& call) {
            ++walking_;
            for (std::size_t i = 0; i < members_.size(); ++i) {
                if (FlowStoreObserver* member = members_[i]) call(*member);
            }
            if (--walking_ == 0) compact();
        }

    private:
        void compact();

        std::vector<FlowStoreObserver*> members_; // not owned
        unsigned walking_ = 0;
    };

private:
    friend class FlowStore;
    std::vector<std::weak_ptr<Table>> tables_;
};

// Hears only of the flows that leave the store: for a view that keeps a flow it no longer shows,
// which must let it go then, bodies and all.
class FlowRemovalObserver : public FlowStoreObserver {
public:
    using Removed = std::function<void(const std::unordered_set<const Flow*>& flows)>;
    explicit FlowRemovalObserver(Removed removed) : removed_(std::move(removed)) {}

    void flowDidUpdate(const std::shared_ptr<Flow>&, FlowStoreUpdateCause) override {}
    void flowUpdateDidComplete(const std::shared_ptr<Flow>&) override {}
    void flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) override;

private:
    Removed removed_;
};

} // namespace Quorvel
