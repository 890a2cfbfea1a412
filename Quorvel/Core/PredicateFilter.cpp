#include "Quorvel/Core/PredicateFilter.h"

#include "Quorvel/Core/FlowKeyPathResolver.h"
#include "Quorvel/Core/FlowStore.h"

#include <optional>

namespace Quorvel {

const std::map<std::string, Flow::Status, std::less<>>& PredicateFilter::predicateKeyPathStatusTable() {
    using Status = Flow::Status;
    static const std::map<std::string, Status, std::less<>> table{
        {"request.urlString", Status::requestHeaders},
        {"request.url.scheme", Status::requestHeaders},
        {"request.url.host", Status::requestHeaders},
        {"request.url.path", Status::requestHeaders},
        {"isImportedBoolString", Status::requestHeaders},
        {"request.method", Status::requestHeaders},
        {"request.body.size", Status::requestEnd},
        {"request.body.string", Status::requestEnd},
        {"response.body.size", Status::responseEnd},
        {"response.body.string", Status::responseEnd},
        {"response.statusCode", Status::responseHeaders},
        {"request.headerLines", Status::requestHeaders},
        {"response.headerLines", Status::responseHeaders},
    };
    return table;
}

Flow::Status PredicateFilter::activeStatusFor(const Predicate& predicate) {
    const auto& table = predicateKeyPathStatusTable();
    std::optional<Flow::Status> latest;
    for (const std::string& keyPath : predicate.comparisonKeyPaths()) {
        const auto found = table.find(keyPath);
        if (found == table.end()) continue;
        if (!latest || found->second > *latest) latest = found->second;
    }
    return latest.value_or(Flow::Status::responseEnd);
}

PredicateFilter::PredicateFilter(std::shared_ptr<FlowStore> store, Predicate predicate)
    : activeStatus_(activeStatusFor(predicate)), store_(std::move(store)), predicate_(std::move(predicate)) {
    follow(*store_);
}

bool PredicateFilter::filter(const Flow& flow) const {
    return predicate_.evaluate(FlowKeyPathResolver(flow));
}

} // namespace Quorvel
