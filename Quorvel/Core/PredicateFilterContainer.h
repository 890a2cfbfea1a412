#pragma once

#include "Quorvel/App/QuorvelCoreObserver.h"
#include "Quorvel/Core/PredicateFilterContainerItem.h"

#include <QObject>

#include <cstddef>
#include <memory>
#include <set>
#include <vector>

namespace Quorvel {

class FlowStore;
class QuorvelCore;

// The saved filters of one core, in sidebar order. They are read from the core's session record
// once, when the container is made (saved filters that older versions kept in the settings are
// moved in then), and written back into it when the core asks its observers before the session
// is saved. Every change assigns the whole list, one notification each. Main thread only.
class PredicateFilterContainer : public QObject, public QuorvelCoreObserver {
    Q_OBJECT
    Q_PROPERTY(std::vector<std::shared_ptr<Quorvel::PredicateFilterContainerItem>> children READ children WRITE
                   setChildren NOTIFY childrenChanged)

public:
    using Item = PredicateFilterContainerItem;
    using Items = std::vector<std::shared_ptr<Item>>;

    // Joins the core's observers; the core must outlive the container.
    explicit PredicateFilterContainer(QuorvelCore& core);
    ~PredicateFilterContainer() override;

    const std::shared_ptr<FlowStore>& store() const { return store_; }

    const Items& children() const { return children_; }
    // New and duplicated saved filters come in through here, as a whole new list.
    void setChildren(Items children);

    // Drops the given items (compared by identity), keeping the order of the others.
    void removeItems(const std::set<const Item*>& items);
    // Moves the item at `from` to the drop position `to`, counted in the list before the move
    // (0 to the number of items): two changes, the removal and the insertion. Indexes out of
    // those bounds change nothing.
    void moveItem(std::size_t from, std::size_t to);

    // Writes the saved filters, in order, as the session's `filters` (an empty list when there
    // are none).
    void sessionNeedUpdateWithCore(QuorvelCore& core) override;

signals:
    void childrenChanged();

private:
    const std::shared_ptr<FlowStore> store_;
    Items children_;
};

} // namespace Quorvel
