#include "Quorvel/Core/PredicateFilterContainer.h"

#include "CoreTolvan/Util/Log.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/PredicateArchive.h"
#include "Quorvel/Core/PredicateFilterItem.h"

#include <iterator>

namespace Quorvel {

namespace {

// Saved filters that older versions kept in the setting "filters", as session records. The
// setting is removed once its array has been read; a setting that cannot be read at all stays,
// so that nothing is lost.
std::vector<TolvanSession::Filter> takeLegacyFilters(Settings& settings) {
    const auto bytes = settings.value(DefaultsKeys::filters);
    if (!bytes) return {};
    PredicateFilterItem::ArrayContents contents;
    try {
        contents = PredicateFilterItem::unarchiveArray(*bytes);
    } catch (const KeyedArchive::DecodingError& error) {
        CoreTolvan::log("The saved filters of an older version (setting \"filters\") cannot be read and were left in place: %s",
                        error.what());
        return {};
    }
    if (contents.skipped != 0) {
        CoreTolvan::log("%zu saved filters of an older version (setting \"filters\") cannot be read and were dropped",
                        contents.skipped);
    }
    std::vector<TolvanSession::Filter> filters;
    for (const auto& item : contents.items) {
        filters.push_back(TolvanSession::Filter{item.name(), PredicateArchive::archive(item.predicate())});
    }
    settings.setValue(DefaultsKeys::filters, std::nullopt);
    return filters;
}

} // namespace

PredicateFilterContainer::PredicateFilterContainer(QuorvelCore& core) : store_(core.sharedStore()) {
    std::vector<TolvanSession::Filter> filters = core.flowlessSession().filters.value_or(std::vector<TolvanSession::Filter>{});
    if (const auto& settings = core.settings()) {
        auto legacy = takeLegacyFilters(*settings);
        filters.insert(filters.end(), std::make_move_iterator(legacy.begin()), std::make_move_iterator(legacy.end()));
    }

    for (const auto& filter : filters) {
        try {
            Predicate predicate = PredicateArchive::unarchive(filter.nspredicateData);
            if (!predicate.isCompound()) throw KeyedArchive::DecodingError(KeyedArchive::DecodingError::Kind::damaged,
                                                                           "the root is not a compound predicate");
            children_.push_back(std::make_shared<Item>(filter.name, std::make_shared<PredicateFilter>(store_, std::move(predicate))));
        } catch (const KeyedArchive::DecodingError& error) {
            // Dropped, as it cannot be shown or applied; the next session write leaves it out.
            CoreTolvan::log("The saved filter \"%s\" cannot be read and was dropped: %s", filter.name.c_str(), error.what());
        }
    }
    core.observers().add(this);
}

PredicateFilterContainer::~PredicateFilterContainer() = default;

void PredicateFilterContainer::setChildren(Items children) {
    children_ = std::move(children);
    emit childrenChanged();
}

void PredicateFilterContainer::removeItems(const std::set<const Item*>& items) {
    Items kept;
    for (const auto& child : children_) {
        if (!items.count(child.get())) kept.push_back(child);
    }
    setChildren(std::move(kept));
}

void PredicateFilterContainer::moveItem(std::size_t from, std::size_t to) {
    if (from >= children_.size() || to > children_.size()) {
        CoreTolvan::log("A saved filter was to move from %zu to %zu in a list of %zu; nothing moved", from, to, children_.size());
        return;
    }
    Items items = children_;
    auto item = items[from];
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(from));
    setChildren(items);
    if (from < to) --to;
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(to), std::move(item));
    setChildren(std::move(items));
}

void PredicateFilterContainer::sessionNeedUpdateWithCore(QuorvelCore& core) {
    std::vector<TolvanSession::Filter> filters;
    for (const auto& child : children_) {
        if (!child->filter()) continue;
        filters.push_back(TolvanSession::Filter{child->name(), PredicateArchive::archive(child->filter()->predicate())});
    }
    core.flowlessSession().filters = std::move(filters);
}

} // namespace Quorvel
