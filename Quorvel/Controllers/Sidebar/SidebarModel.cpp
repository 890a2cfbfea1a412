/*
 * Adapts two changing lists and a live path tree to Qt's item-model protocol. For filters and
 * rules the model keeps its own copy of the rows; syncRows edits that copy towards the container's
 * list and announces each step. The path tree is not copied: its rows are read live, and the
 * listener callbacks bracket each change to it. Lookups start from the pointer stored in an index
 * and go through kindAt, on which data, flags and the drag code branch. A drop changes the
 * container, never the rows directly, and the rows then follow through the same sync.
 */
#include "Quorvel/Controllers/Sidebar/SidebarModel.h"

#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Core/BreakpointFilter.h"
#include "Quorvel/Core/EmptyPathTreeItem.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/PathList.h"
#include "Quorvel/Core/PredicateFilterContainer.h"
#include "Quorvel/Core/URLHierarchyPathSegment.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"

#include <algorithm>
#include <optional>

namespace Quorvel {

// Two distinct types let canDropMimeData tell a filter from a rule by format alone, so neither can
// land in the other's group.
const QString SidebarModel::userFilterPasteboardType = QStringLiteral("tolvan.userFilter");
const QString SidebarModel::userRulePasteboardType = QStringLiteral("tolvan.userRule");

// The model is held weakly and reads as null once it is destroyed, which makes a late drop fail
// its origin check. The item is held strongly, so it outlives its removal from the list during a
// drag and its address cannot be reused by another item.
SidebarMimeData::SidebarMimeData(const QAbstractItemModel* model, std::shared_ptr<QObject> item)
    : model_(model), item_(std::move(item)) {}

SidebarMimeData::~SidebarMimeData() = default;

// The rows are filled directly, without insert announcements, because no view can be attached yet.
// The breakpoint row is not among the first four top items; it appears only when setTopArray is
// given it.
SidebarModel::SidebarModel(QuorvelCore& core, PathList& pathList, BreakpointFilter& breakpointFilter, QObject* parent)
    : QAbstractItemModel(parent),
      core_(core),
      pathList_(pathList),
      breakpointFilter_(breakpointFilter),
      filterContainer_(&core.predicateFilterContainer()),
      ruleContainer_(&core.userRuleContainer()),
      allFlowsItem_(std::make_unique<AllFlowsItem>()) {
    topArray_ = {allFlowsItem_.get(), filterContainer_, ruleContainer_, &pathList_};
    filterGroup_.container = filterContainer_;
    ruleGroup_.container = ruleContainer_;
    // Created once and kept for the model's life: kindAt recognises an empty row by comparing with
    // this very object.
    for (ListGroup* group : {&filterGroup_, &ruleGroup_}) group->emptyItem = std::make_shared<EmptyListItem>();
    for (const auto& item : filterContainer_->children()) filterGroup_.rows.push_back(item);
    for (const auto& item : ruleContainer_->children()) ruleGroup_.rows.push_back(item);
    for (ListGroup* group : {&filterGroup_, &ruleGroup_}) {
        // A group never settles at zero rows; the empty item stands in, just as in syncGroup.
        if (group->rows.empty()) group->rows.push_back(group->emptyItem);
        watchGroupItems(*group);
    }
    // While deferringSync runs, these announcements are ignored, since it compares the lists
    // itself at the end. Without the check, the halfway state of a move would be shown as a
    // removed row.
    connect(filterContainer_, &PredicateFilterContainer::childrenChanged, this, [this] {
        if (!syncDeferred_) syncGroup(filterGroup_, filterContainer_->children());
    });
    connect(ruleContainer_, &UserRuleContainer::childrenChanged, this, [this] {
        if (!syncDeferred_) syncGroup(ruleGroup_, ruleContainer_->children());
    });
    pathList_.setListener(this);
    core_.store().addObserver(this);
}

SidebarModel::~SidebarModel() {
    // The path list is only referenced here and may live on, so it must not keep pointing at a
    // destroyed model. The container connections need no such step: Qt drops them along with their
    // receiver.
    pathList_.setListener(nullptr);
}

// MARK: Items and rows

int SidebarModel::topRowOf(const QObject* item) const {
    const auto found = std::find(topArray_.begin(), topArray_.end(), item);
    return found == topArray_.end() ? -1 : static_cast<int>(found - topArray_.begin());
}

// An item that is not in the top array, such as the breakpoint filter while hidden, gets an
// invalid index.
QModelIndex SidebarModel::topIndexOf(const QObject* item) const {
    const int row = topRowOf(item);
    return row < 0 ? QModelIndex() : createIndex(row, 0, const_cast<QObject*>(item));
}

// An index of another model, a proxy for instance, carries a pointer of unknown type, hence the
// model check. The pointer is read back as a QObject, so whatever is passed to createIndex must
// have the same address as its QObject part.
QObject* SidebarModel::objectAt(const QModelIndex& index) const {
    return index.isValid() && index.model() == this ? static_cast<QObject*>(index.internalPointer()) : nullptr;
}

// The fixed items are told apart by identity, the variable ones by type. The result vouches for
// the static casts in data, so a new kind of row has to be recognised here first.
SidebarModel::RowKind SidebarModel::kindAt(const QModelIndex& index) const {
    const QObject* item = objectAt(index);
    if (!item) return RowKind::none;
    if (item == allFlowsItem_.get()) return RowKind::allFlows;
    if (item == &breakpointFilter_) return RowKind::breakpoint;
    if (item == filterContainer_) return RowKind::filterGroup;
    if (item == ruleContainer_) return RowKind::ruleGroup;
    if (item == &pathList_) return RowKind::urlGroup;
    if (item == filterGroup_.emptyItem.get()) return RowKind::emptyFilterList;
    if (item == ruleGroup_.emptyItem.get()) return RowKind::emptyRuleList;
    // Tested ahead of the general path segment, so that an item passing both casts is still
    // reported as the empty tree.
    if (qobject_cast<const EmptyPathTreeItem*>(item)) return RowKind::emptyPathTree;
    if (qobject_cast<const URLHierarchyPathSegment*>(item)) return RowKind::pathSegment;
    if (qobject_cast<const PredicateFilterContainerItem*>(item)) return RowKind::filter;
    if (qobject_cast<const UserRuleContainerItem*>(item)) return RowKind::rule;
    return RowKind::none;
}

// A null node stands for the root of the tree and yields the "URL Hierarchy" row. Both parent(),
// for a host without a parent segment, and the listener callbacks, for changes at host level,
// depend on this.
QModelIndex SidebarModel::indexOfPathNode(const URLHierarchyPathSegment* node) const {
    if (!node) return topIndexOf(&pathList_);
    // The placeholder has a row only while it heads the path list's children; at other times it is
    // an item without an index.
    if (node == pathList_.placeholder().get()) {
        return pathList_.children().front() == pathList_.placeholder() ? createIndex(0, 0, const_cast<URLHierarchyPathSegment*>(node))
                                                                       : QModelIndex();
    }
    // A nested segment knows its own row, while a top segment has to be looked up in the path list
    // and may not be listed there.
    if (node->parentSegment()) return createIndex(static_cast<int>(node->row()), 0, const_cast<URLHierarchyPathSegment*>(node));
    const auto row = pathList_.rowOf(*node);
    return row ? createIndex(static_cast<int>(*row), 0, const_cast<URLHierarchyPathSegment*>(node)) : QModelIndex();
}

QModelIndex SidebarModel::indexOf(const QObject* item) const {
    // Must come before the path lookup, where null means the tree's root and not a missing item.
    if (!item) return {};
    if (const QModelIndex top = topIndexOf(item); top.isValid()) return top;
    if (const auto* node = qobject_cast<const URLHierarchyPathSegment*>(item)) return indexOfPathNode(node);
    return groupRowIndex(item);
}

// Searches the rows as shown rather than the container's children, so an item that has left its
// container is still found until its row is removed. The empty item is found too while it is
// displayed.
const SidebarModel::ListGroup* SidebarModel::groupHolding(const QObject* item) const {
    for (const ListGroup* group : {&filterGroup_, &ruleGroup_}) {
        for (const auto& row : group->rows) {
            if (row.get() == item) return group;
        }
    }
    return nullptr;
}

QModelIndex SidebarModel::groupRowIndex(const QObject* item) const {
    const ListGroup* group = groupHolding(item);
    if (!group) return {};
    const auto found = std::find_if(group->rows.begin(), group->rows.end(), [item](const auto& row) { return row.get() == item; });
    return createIndex(static_cast<int>(found - group->rows.begin()), 0, found->get());
}

// The row number is used on the group's own rows, which kindAt has shown to be the right group;
// the empty row has a different kind and gives null. The index has to be current, because its row
// is not compared with the item it points at.
std::shared_ptr<PredicateFilterContainerItem> SidebarModel::filterItemAt(const QModelIndex& index) const {
    if (kindAt(index) != RowKind::filter) return nullptr;
    return std::dynamic_pointer_cast<PredicateFilterContainerItem>(filterGroup_.rows[static_cast<std::size_t>(index.row())]);
}

std::shared_ptr<UserRuleContainerItem> SidebarModel::ruleItemAt(const QModelIndex& index) const {
    if (kindAt(index) != RowKind::rule) return nullptr;
    return std::dynamic_pointer_cast<UserRuleContainerItem>(ruleGroup_.rows[static_cast<std::size_t>(index.row())]);
}

// Has to agree with rowCount and parent for each kind of row, or views walk into rows that do not
// exist. Anything that is not a group, the path list or a segment has no children and falls
// through to an invalid index.
QModelIndex SidebarModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column != 0) return {};
    const auto at = static_cast<std::size_t>(row);
    if (!parent.isValid()) return at < topArray_.size() ? createIndex(row, 0, topArray_[at]) : QModelIndex();
    const QObject* item = objectAt(parent);
    for (const ListGroup* group : {&filterGroup_, &ruleGroup_}) {
        if (item == group->container) {
            return at < group->rows.size() ? createIndex(row, 0, group->rows[at].get()) : QModelIndex();
        }
    }
    if (item == &pathList_) {
        const auto& children = pathList_.children();
        return at < children.size() ? createIndex(row, 0, children[at].get()) : QModelIndex();
    }
    if (const auto* node = qobject_cast<const URLHierarchyPathSegment*>(item)) {
        const auto& children = node->children();
        return at < children.size() ? createIndex(row, 0, children[at].get()) : QModelIndex();
    }
    return {};
}

QModelIndex SidebarModel::parent(const QModelIndex& child) const {
    const QObject* item = objectAt(child);
    // Top-level items are dealt with first, since no later lookup would place them: a top item has
    // no parent index.
    if (!item || topRowOf(item) >= 0) return {};
    if (const auto* node = qobject_cast<const URLHierarchyPathSegment*>(item)) return indexOfPathNode(node->parentSegment());
    const ListGroup* group = groupHolding(item);
    return group ? topIndexOf(group->container) : QModelIndex();
}

// An empty filter or rule group counts 1, for its empty item, so a view can expand it and show
// that row.
int SidebarModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return static_cast<int>(topArray_.size());
    const QObject* item = objectAt(parent);
    if (item == filterContainer_) return static_cast<int>(filterGroup_.rows.size());
    if (item == ruleContainer_) return static_cast<int>(ruleGroup_.rows.size());
    if (item == &pathList_) return static_cast<int>(pathList_.children().size());
    if (const auto* node = qobject_cast<const URLHierarchyPathSegment*>(item)) return static_cast<int>(node->children().size());
    return 0;
}

int SidebarModel::columnCount(const QModelIndex&) const {
    return 1;
}

// Roles a row does not support give an empty QVariant. For countRole this keeps a row without a
// count distinct from a row whose count is 0.
QVariant SidebarModel::data(const QModelIndex& index, int role) const {
    const RowKind kind = kindAt(index);
    if (kind == RowKind::none) return {};
    if (role == kindRole) return static_cast<int>(kind);
    const QObject* item = objectAt(index);
    if (role == Qt::DisplayRole) {
        switch (kind) {
        case RowKind::allFlows:
            return tr("All Flows");
        case RowKind::breakpoint:
            return tr("On Breakpoint");
        case RowKind::filterGroup:
            return tr("Filters");
        case RowKind::ruleGroup:
            return tr("Rules");
        case RowKind::urlGroup:
            return tr("URL Hierarchy");
        case RowKind::filter:
            return QString::fromStdString(static_cast<const PredicateFilterContainerItem*>(item)->name());
        case RowKind::rule:
            return QString::fromStdString(static_cast<const UserRuleContainerItem*>(item)->name());
        case RowKind::pathSegment:
            return QString::fromStdString(static_cast<const URLHierarchyPathSegment*>(item)->value());
        case RowKind::emptyPathTree:
            return tr("No Hosts");
        case RowKind::emptyFilterList:
            return tr("New Filter...");
        case RowKind::emptyRuleList:
            return tr("New Rule...");
        default:
            break;
        }
        return {};
    }
    if (role == countRole) {
        switch (kind) {
        case RowKind::breakpoint:
            return static_cast<qulonglong>(breakpointFilter_.flowIds().size());
        case RowKind::filter:
            return static_cast<qulonglong>(static_cast<const PredicateFilterContainerItem*>(item)->filter()->flowIds().size());
        case RowKind::rule:
            return static_cast<qulonglong>(static_cast<const UserRuleContainerItem*>(item)->flowIds().size());
        case RowKind::pathSegment:
            return static_cast<qulonglong>(static_cast<const URLHierarchyPathSegment*>(item)->flowCount());
        default:
            return {};
        }
    }
    if (kind == RowKind::rule) {
        const auto* rule = static_cast<const UserRuleContainerItem*>(item);
        if (role == ruleKindRole) {
            const std::string_view title = TypedUserFlowRuleContent::title(rule->typedRuleContent().type());
            return QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
        }
        if (role == ruleEnabledRole) return rule->isEnabled();
        // A rule that has no script, or whose script is not stuck, falls through to the empty
        // result, so it shows no tooltip.
        if (role == ruleStuckRole || role == Qt::ToolTipRole) {
            const auto* script = rule->typedRuleContent().contentAs<ScriptingRule::Content>();
            const auto stuck = script ? script->stuck() : std::nullopt;
            if (stuck) return QString::fromStdString(*stuck);
        }
    }
    if (role == Qt::ToolTipRole && kind == RowKind::pathSegment) return data(index, Qt::DisplayRole);
    return {};
}

Qt::ItemFlags SidebarModel::flags(const QModelIndex& index) const {
    switch (kindAt(index)) {
    case RowKind::allFlows:
    case RowKind::breakpoint:
    case RowKind::pathSegment:
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    case RowKind::filter:
    case RowKind::rule:
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    // Headings and empty rows are enabled but not selectable. SidebarSelectionModel builds on
    // this: QItemSelection::indexes leaves such rows out, which is how it notices a click on one
    // of them.
    case RowKind::filterGroup:
    case RowKind::ruleGroup:
    case RowKind::urlGroup:
    case RowKind::emptyPathTree:
    case RowKind::emptyFilterList:
    case RowKind::emptyRuleList:
        return Qt::ItemIsEnabled;
    default:
        break;
    }
    return Qt::NoItemFlags;
}

// MARK: Following the lists

template <typename Row>
void SidebarModel::syncRows(const QModelIndex& parent, std::vector<Row>& rows, const std::vector<Row>& next) {
    const auto contains = [](const std::vector<Row>& list, const Row& row) {
        return std::find(list.begin(), list.end(), row) != list.end();
    };
    // Leaving rows, in runs from the end so the rows before them hold.
    for (std::size_t end = rows.size(); end > 0;) {
        // The row before `end` stays, so the scan steps over it; otherwise the run is widened
        // downwards until it meets a staying row.
        if (contains(next, rows[end - 1])) {
            --end;
            continue;
        }
        std::size_t start = end - 1;
        while (start > 0 && !contains(next, rows[start - 1])) --start;
        beginRemoveRows(parent, static_cast<int>(start), static_cast<int>(end - 1));
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(start), rows.begin() + static_cast<std::ptrdiff_t>(end));
        endRemoveRows();
        end = start;
    }
    // The staying rows into the new order, each moved once.
    std::vector<Row> staying;
    // After the removals, `rows` holds the same items as `staying`, perhaps in another order, so
    // the loop below can index both with `i`.
    for (const Row& row : next) {
        if (contains(rows, row)) staying.push_back(row);
    }
    for (std::size_t i = 0; i < staying.size(); ++i) {
        if (rows[i] == staying[i]) continue;
        // Rows before `i` are already settled, so the search starts at `i` and `from` is always
        // greater than `i`. Rows therefore only move up: taking A from the front of [A, B, C] to
        // the end is two moves, B to 0 and then C to 1. Moving up also means Qt's destination row
        // is simply `i`, with no adjustment for the row taken out.
        const auto from = static_cast<std::size_t>(std::find(rows.begin() + static_cast<std::ptrdiff_t>(i), rows.end(), staying[i]) - rows.begin());
        beginMoveRows(parent, static_cast<int>(from), static_cast<int>(from), parent, static_cast<int>(i));
        std::rotate(rows.begin() + static_cast<std::ptrdiff_t>(i), rows.begin() + static_cast<std::ptrdiff_t>(from),
                    rows.begin() + static_cast<std::ptrdiff_t>(from + 1));
        endMoveRows();
    }
    // Joining rows, in runs, between them.
    for (std::size_t i = 0; i < next.size();) {
        if (i < rows.size() && rows[i] == next[i]) {
            ++i;
            continue;
        }
        // The run ends at the next item that is already in place. With rows [A, B] and next [X, Y,
        // A, Z, B], X and Y go in together as rows 0 to 1, then Z alone as row 3.
        std::size_t end = i + 1;
        while (end < next.size() && !(i < rows.size() && rows[i] == next[end])) ++end;
        beginInsertRows(parent, static_cast<int>(i), static_cast<int>(end - 1));
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(i), next.begin() + static_cast<std::ptrdiff_t>(i),
                    next.begin() + static_cast<std::ptrdiff_t>(end));
        endInsertRows();
        i = end;
    }
}

// The pointers are stored without ownership, so the items must outlive their place in the array.
// The filter, rule and URL groups should stay in it: their row changes are announced under their
// top index, and Qt reads an invalid parent as the root.
void SidebarModel::setTopArray(std::vector<QObject*> items) {
    syncRows(QModelIndex(), topArray_, items);
}

void SidebarModel::syncGroupRows() {
    syncGroup(filterGroup_, filterContainer_->children());
    syncGroup(ruleGroup_, ruleContainer_->children());
}

template <typename Items>
void SidebarModel::syncGroup(ListGroup& group, const Items& items) {
    // Copied into a list of the rows' own type, which also keeps the new items alive during the
    // sync. When the first filter is saved, the rows go from [empty item] to [filter]: the empty
    // row is removed, then the filter inserted.
    std::vector<std::shared_ptr<QObject>> next(items.begin(), items.end());
    if (next.empty()) next.push_back(group.emptyItem);
    syncRows(topIndexOf(group.container), group.rows, next);
    // Runs after the rows have settled, so that exactly the items now shown are watched.
    watchGroupItems(group);
}

void SidebarModel::watchGroupItems(ListGroup& group) {
    // Saved filters and rules are the user's own few rows: each is watched for what it shows.
    for (const auto& connection : group.itemConnections) disconnect(connection);
    group.itemConnections.clear();
    for (const auto& row : group.rows) {
        QObject* object = row.get();
        const auto changed = [this, object] { itemDidChange(object); };
        if (auto* filter = qobject_cast<PredicateFilterContainerItem*>(object)) {
            group.itemConnections.push_back(connect(filter, &PredicateFilterContainerItem::nameChanged, this, changed));
            group.itemConnections.push_back(connect(filter, &PredicateFilterContainerItem::filterChanged, this, changed));
        } else if (auto* rule = qobject_cast<UserRuleContainerItem*>(object)) {
            group.itemConnections.push_back(connect(rule, &UserRuleContainerItem::nameChanged, this, changed));
            group.itemConnections.push_back(connect(rule, &UserRuleContainerItem::isEnabledChanged, this, changed));
            group.itemConnections.push_back(connect(rule, &UserRuleContainerItem::ruleStateChanged, this, changed));
            // A rule's count changes as the proxy side reports its matches: repainted per turn.
            group.itemConnections.push_back(
                connect(rule, &UserRuleContainerItem::flowIdsChanged, this, &SidebarModel::scheduleCountRepaint));
        }
    }
}

void SidebarModel::itemDidChange(const QObject* item) {
    // The item may have no row at this moment, in which case there is nothing to repaint.
    const QModelIndex at = indexOf(item);
    if (at.isValid()) emit dataChanged(at, at);
}

// Merges a burst of changes: if 100 flows complete in one turn, the first call queues the signal
// and the other 99 return at once. Listeners then read countRole again, as no dataChanged is sent
// for counts.
void SidebarModel::scheduleCountRepaint() {
    if (countRepaintPending_) return;
    countRepaintPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the signal, so a count that changes while listeners run queues
            // another repaint instead of being lost.
            countRepaintPending_ = false;
            emit countsChanged();
        },
        Qt::QueuedConnection);
}

// Every count shown follows the flows: one repaint after the store's changes of this turn.
void SidebarModel::flowDidUpdate(const std::shared_ptr<Flow>&, FlowStoreUpdateCause) {}

void SidebarModel::flowUpdateDidComplete(const std::shared_ptr<Flow>&) {
    scheduleCountRepaint();
}

void SidebarModel::flowsDidRemove(const std::vector<std::shared_ptr<Flow>>&) {
    scheduleCountRepaint();
}

// Called before the tree changes, with didInsertNodes after it; no other row change may come
// between the two. Qt wants the last row inclusive, so row 2 with count 3 announces rows 2 to 4,
// and `count` must be at least 1.
void SidebarModel::willInsertNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) {
    beginInsertRows(indexOfPathNode(parent), static_cast<int>(row), static_cast<int>(row + count - 1));
}

void SidebarModel::didInsertNodes(const URLHierarchyPathSegment*, std::size_t, std::size_t) {
    endInsertRows();
}

// The parent's index is worked out while the old rows are still in place; didRemoveNodes closes
// the change.
void SidebarModel::willRemoveNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) {
    beginRemoveRows(indexOfPathNode(parent), static_cast<int>(row), static_cast<int>(row + count - 1));
}

void SidebarModel::didRemoveNodes(const URLHierarchyPathSegment*, std::size_t, std::size_t) {
    endRemoveRows();
}

void SidebarModel::flowCountDidChange(const URLHierarchyPathSegment&) {
    scheduleCountRepaint();
}

// MARK: Drag and drop

QStringList SidebarModel::mimeTypes() const {
    return {userFilterPasteboardType, userRulePasteboardType};
}

// Only the first index is carried, so a drag moves one item. Row 2 is written as the text "2",
// next to the item itself, and draggedRow later checks one against the other. The caller owns the
// returned object.
QMimeData* SidebarModel::mimeData(const QModelIndexList& indexes) const {
    if (indexes.isEmpty()) return nullptr;
    const QModelIndex& dragged = indexes.front();
    const RowKind kind = kindAt(dragged);
    if (kind != RowKind::filter && kind != RowKind::rule) return nullptr;
    const ListGroup& group = kind == RowKind::filter ? filterGroup_ : ruleGroup_;
    auto* data = new SidebarMimeData(this, group.rows[static_cast<std::size_t>(dragged.row())]);
    data->setData(kind == RowKind::filter ? userFilterPasteboardType : userRulePasteboardType,
                  QByteArray::number(dragged.row()));
    return data;
}

bool SidebarModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int, const QModelIndex& parent) const {
    // Between the rows of the dragged item's own group only.
    if (!data || row < 0) return false;
    const QObject* group = objectAt(parent);
    return (group == filterContainer_ && data->hasFormat(userFilterPasteboardType)) ||
           (group == ruleContainer_ && data->hasFormat(userRulePasteboardType));
}

namespace {

// The dragged row, when the drag is this model's own and its item still sits there: the type and
// a row alone could come from another program, or from before the list changed.
template <typename Items>
std::optional<std::size_t> draggedRow(const SidebarMimeData* own, const QString& type, const Items& children) {
    bool isNumber = false;
    const int from = QString::fromUtf8(own->data(type)).toInt(&isNumber, 10);
    // The order matters: the number is checked against the bounds before it is used as a
    // subscript. Missing data fails already at the conversion.
    if (!isNumber || from < 0 || static_cast<std::size_t>(from) >= children.size() ||
        children[static_cast<std::size_t>(from)] != own->item()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(from);
}

} // namespace

bool SidebarModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                const QModelIndex& parent) {
    // Checked again because a drop can be delivered without a prior query; it also ensures that
    // `row` is not negative before the unsigned cast below, and that `parent` is one of the two
    // containers.
    if (!canDropMimeData(data, action, row, column, parent)) return false;
    const auto* own = qobject_cast<const SidebarMimeData*>(data);
    if (!own || own->model() != this) return false;
    const auto to = static_cast<std::size_t>(row);
    if (objectAt(parent) == filterContainer_) {
        const auto from = draggedRow(own, userFilterPasteboardType, filterContainer_->children());
        // `to` names a gap between rows, not a row: three filters have the gaps 0 to 3, so a value
        // equal to the size is valid and means the end.
        if (!from || to > filterContainer_->children().size()) return false;
        // The gaps on either side of the dragged row leave it where it is. For row 1 these are 1
        // and 2: the drop is accepted, but nothing changes.
        if (to == *from || to == *from + 1) return true;
        // Deferring keeps the container's own announcements from reaching the rows; the single
        // sync afterwards finds the item in both lists and moves it, so it stays selected.
        deferringSync([&] { filterContainer_->moveItem(*from, to); });
        return true;
    }
    const auto from = draggedRow(own, userRulePasteboardType, ruleContainer_->children());
    if (!from || to > ruleContainer_->children().size()) return false;
    if (to == *from || to == *from + 1) return true;
    // The move's two steps reach the proxy as one new list.
    deferringSync([&] { ruleContainer_->performUpdates([&] { ruleContainer_->moveItem(*from, to); }); });
    return true;
}

} // namespace Quorvel
