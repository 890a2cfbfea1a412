#pragma once

#include "Quorvel/Core/PredicateFilter.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvel {

// One saved filter of the sidebar (PredicateFilterContainer::Item): its name and its matcher.
// Editing a saved filter replaces the matcher. Main thread only.
class PredicateFilterContainerItem : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::string name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(std::shared_ptr<Quorvel::PredicateFilter> filter READ filter WRITE setFilter NOTIFY filterChanged)

public:
    PredicateFilterContainerItem(std::string name, std::shared_ptr<PredicateFilter> filter);
    ~PredicateFilterContainerItem() override;

    const std::string& name() const { return name_; }
    void setName(std::string name);
    // Never none.
    const std::shared_ptr<PredicateFilter>& filter() const { return filter_; }
    void setFilter(std::shared_ptr<PredicateFilter> filter);
    // Always none: a saved filter is a leaf of the sidebar tree.
    std::optional<std::vector<std::shared_ptr<PredicateFilterContainerItem>>> children() const { return std::nullopt; }

signals:
    void nameChanged();
    void filterChanged();

private:
    std::string name_;
    std::shared_ptr<PredicateFilter> filter_;
};

} // namespace Quorvel
