#pragma once

#include "Quorvel/Core/CommonFlowFilter.h"
#include "Quorvel/Core/Predicate.h"

#include <map>
#include <memory>
#include <string>

namespace Quorvel {

class FlowStore;

// A saved filter's matcher: the flows its predicate accepts. The predicate is tested once a flow
// has got far enough for every key path it names to have a value.
class PredicateFilter final : public CommonFlowFilter {
    Q_OBJECT

public:
    // The key paths whose values arrive only at a later stage of the exchange, with that stage.
    // A key path outside it imposes nothing.
    static const std::map<std::string, Flow::Status, std::less<>>& predicateKeyPathStatusTable();
    // The latest stage any key path of the predicate needs; `responseEnd` when it names none of
    // the table's.
    static Flow::Status activeStatusFor(const Predicate& predicate);

    PredicateFilter(std::shared_ptr<FlowStore> store, Predicate predicate);

    const Predicate& predicate() const { return predicate_; }
    const std::shared_ptr<FlowStore>& store() const { return store_; }

    Flow::Status activeStatus() const override { return activeStatus_; }
    bool filter(const Flow& flow) const override;

private:
    const Flow::Status activeStatus_;
    const std::shared_ptr<FlowStore> store_;
    const Predicate predicate_;
};

} // namespace Quorvel
