#include "Quorvel/Core/PredicateFilterContainerItem.h"

#include "CoreTolvan/Util/Log.h"

namespace Quorvel {

PredicateFilterContainerItem::PredicateFilterContainerItem(std::string name, std::shared_ptr<PredicateFilter> filter)
    : name_(std::move(name)), filter_(std::move(filter)) {}

PredicateFilterContainerItem::~PredicateFilterContainerItem() = default;

void PredicateFilterContainerItem::setName(std::string name) {
    name_ = std::move(name);
    emit nameChanged();
}

void PredicateFilterContainerItem::setFilter(std::shared_ptr<PredicateFilter> filter) {
    if (!filter) {
        CoreTolvan::log("A saved filter was given no matcher; it keeps its own");
        return;
    }
    filter_ = std::move(filter);
    emit filterChanged();
}

} // namespace Quorvel
