#pragma once

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowFilter.h"
#include "Quorvel/Core/FlowStoreObserver.h"

#include <QObject>

#include <memory>
#include <vector>

namespace Quorvel {

class FlowStore;

// A filter that decides flow by flow with a test of its own, and keeps the set of ids that passed
// current by observing the store. A flow is tested only once it has reached `activeStatus`, the
// stage of the exchange the test needs. Main thread only.
//
// A concrete filter is a final class whose constructor sets its own fields and then, as its last
// step, calls `follow` with the store: only then do `activeStatus` and `filter` answer for it.
class CommonFlowFilter : public QObject, public FlowFilter, public FlowStoreObserver {
    Q_OBJECT
    Q_PROPERTY(Quorvel::FlowFilter::FlowIds flowIds READ flowIds NOTIFY flowIdsChanged)

public:
    ~CommonFlowFilter() override;

    // The ids of the stored flows that passed `filter` when last tested.
    const FlowIds& flowIds() const override { return flowIds_; }

    // The least status a flow must have reached before it is tested.
    virtual Flow::Status activeStatus() const = 0;
    // The filter's own test.
    virtual bool filter(const Flow& flow) const = 0;

    // Tests the flow once it has reached `activeStatus`, whatever the cause; every test is one
    // change notification, also when the set stays as it was.
    void flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) final;
    void flowUpdateDidComplete(const std::shared_ptr<Flow>& flow) final;
    // One change notification per removed flow, whether or not it was in the set.
    void flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) final;

signals:
    void flowIdsChanged();

protected:
    CommonFlowFilter() = default;

    // Lists every stored flow that has reached `activeStatus` and passes, without a notification
    // (nothing observes the filter yet), then joins the store's observers.
    void follow(FlowStore& store);
    // The same with the ids already known: a caller that makes several filters of one kind
    // tests each stored flow once for all of them.
    void follow(FlowStore& store, FlowIds initialIds);

    // The ids of the flows, in store order, that have reached `activeStatus` and pass. A filter
    // that is made often over large stores may scan faster, with the same result.
    virtual FlowIds initialFlowIds(const std::vector<std::shared_ptr<Flow>>& flows) const;
    // Whether the flow has got far enough to be tested.
    bool isActive(const Flow& flow) const;

private:
    FlowIds flowIds_;
};

} // namespace Quorvel
