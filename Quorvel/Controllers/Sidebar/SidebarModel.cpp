#include "Quorvel/Controllers/Sidebar/SidebarModel.h"

#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Core/BreakpointFilter.h"
#include "Quorvel/Core/EmptyPathTreeItem.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/PathList.h"
#include "Quorvel/Core/PredicateFilterContainer.h"
#include "Quorvel/Core/URLHierarchyPathSegment.h"

#include <algorithm>

namespace Quorvel {

const QString SidebarModel::userFilterPasteboardType = QStringLiteral("tolvan.userFilter");
const QString SidebarModel::userRulePasteboardType = QStringLiteral("tolvan.userRule");

SidebarMimeData::SidebarMimeData(const QAbstractItemModel* model, std::shared_ptr<QObject> item)
    : model_(model), item_(std::move(item)) {}

SidebarMimeData::~SidebarMimeData() = default;

SidebarModel::SidebarModel(QuorvelCore& core, PathList& pathList, BreakpointFilter& breakpointFilter, QObject* parent)
    : QAbstractItemModel(parent),
      core_(core),
      pathList_(pathList),
      breakpointFilter_(breakpointFilter),
      filterContainer_(&core.predicateFilterContainer()),
      allFlowsItem_(std::make_unique<AllFlowsItem>()),
      userFilterEmptyListItem_(std::make_shared<EmptyListItem>()) {
    topArray_ = {allFlowsItem_.get(), filterContainer_, &pathList_};
    for (const auto& item : filterContainer_->children()) filterRows_.push_back(item);
    if (filterRows_.empty()) filterRows_.push_back(userFilterEmptyListItem_);
    watchFilterItems();
    connect(filterContainer_, &PredicateFilterContainer::childrenChanged, this, [this] {
        if (!syncDeferred_) syncFilterRows();
    });
    pathList_.setListener(this);
    core_.store().addObserver(this);
}

SidebarModel::~SidebarModel() {
    pathList_.setListener(nullptr);
}

// MARK: Items and rows

int SidebarModel::topRowOf(const QObject* item) const {
    const auto found = std::find(topArray_.begin(), topArray_.end(), item);
    return found == topArray_.end() ? -1 : static_cast<int>(found - topArray_.begin());
}

QModelIndex SidebarModel::topIndexOf(const QObject* item) const {
    const int row = topRowOf(item);
    return row < 0 ? QModelIndex() : createIndex(row, 0, const_cast<QObject*>(item));
}

QObject* SidebarModel::objectAt(const QModelIndex& index) const {
    return index.isValid() && index.model() == this ? static_cast<QObject*>(index.internalPointer()) : nullptr;
}

SidebarModel::RowKind SidebarModel::kindAt(const QModelIndex& index) const {
    const QObject* item = objectAt(index);
    if (!item) return RowKind::none;
    if (item == allFlowsItem_.get()) return RowKind::allFlows;
    if (item == &breakpointFilter_) return RowKind::breakpoint;
    if (item == filterContainer_) return RowKind::filterGroup;
    if (item == &pathList_) return RowKind::urlGroup;
    if (item == userFilterEmptyListItem_.get()) return RowKind::emptyFilterList;
    if (qobject_cast<const EmptyPathTreeItem*>(item)) return RowKind::emptyPathTree;
    if (qobject_cast<const URLHierarchyPathSegment*>(item)) return RowKind::pathSegment;
    if (qobject_cast<const PredicateFilterContainerItem*>(item)) return RowKind::filter;
    return RowKind::none;
}

QModelIndex SidebarModel::indexOfPathNode(const URLHierarchyPathSegment* node) const {
    if (!node) return topIndexOf(&pathList_);
    if (node == pathList_.placeholder().get()) {
        return pathList_.children().front() == pathList_.placeholder() ? createIndex(0, 0, const_cast<URLHierarchyPathSegment*>(node))
                                                                       : QModelIndex();
    }
    if (node->parentSegment()) return createIndex(static_cast<int>(node->row()), 0, const_cast<URLHierarchyPathSegment*>(node));
    const auto row = pathList_.rowOf(*node);
    return row ? createIndex(static_cast<int>(*row), 0, const_cast<URLHierarchyPathSegment*>(node)) : QModelIndex();
}

QModelIndex SidebarModel::indexOf(const QObject* item) const {
    if (!item) return {};
    if (const QModelIndex top = topIndexOf(item); top.isValid()) return top;
    if (const auto* node = qobject_cast<const URLHierarchyPathSegment*>(item)) return indexOfPathNode(node);
    const auto found = std::find_if(filterRows_.begin(), filterRows_.end(), [item](const auto& row) { return row.get() == item; });
    if (found != filterRows_.end()) return createIndex(static_cast<int>(found - filterRows_.begin()), 0, found->get());
    return {};
}

std::shared_ptr<PredicateFilterContainerItem> SidebarModel::filterItemAt(const QModelIndex& index) const {
    if (kindAt(index) != RowKind::filter) return nullptr;
    return std::dynamic_pointer_cast<PredicateFilterContainerItem>(filterRows_[static_cast<std::size_t>(index.row())]);
}

QModelIndex SidebarModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column != 0) return {};
    const auto at = static_cast<std::size_t>(row);
    if (!parent.isValid()) return at < topArray_.size() ? createIndex(row, 0, topArray_[at]) : QModelIndex();
    const QObject* item = objectAt(parent);
    if (item == filterContainer_) return at < filterRows_.size() ? createIndex(row, 0, filterRows_[at].get()) : QModelIndex();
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
    if (!item || topRowOf(item) >= 0) return {};
    if (const auto* node = qobject_cast<const URLHierarchyPathSegment*>(item)) return indexOfPathNode(node->parentSegment());
    return topIndexOf(filterContainer_);
}

int SidebarModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return static_cast<int>(topArray_.size());
    const QObject* item = objectAt(parent);
    if (item == filterContainer_) return static_cast<int>(filterRows_.size());
    if (item == &pathList_) return static_cast<int>(pathList_.children().size());
    if (const auto* node = qobject_cast<const URLHierarchyPathSegment*>(item)) return static_cast<int>(node->children().size());
    return 0;
}

int SidebarModel::columnCount(const QModelIndex&) const {
    return 1;
}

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
        case RowKind::urlGroup:
            return tr("URL Hierarchy");
        case RowKind::filter:
            return QString::fromStdString(static_cast<const PredicateFilterContainerItem*>(item)->name());
        case RowKind::pathSegment:
            return QString::fromStdString(static_cast<const URLHierarchyPathSegment*>(item)->value());
        case RowKind::emptyPathTree:
            return tr("No Hosts");
        case RowKind::emptyFilterList:
            return tr("New Filter...");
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
        case RowKind::pathSegment:
            return static_cast<qulonglong>(static_cast<const URLHierarchyPathSegment*>(item)->flowIds().size());
        default:
            return {};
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
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    case RowKind::filterGroup:
    case RowKind::urlGroup:
    case RowKind::emptyPathTree:
    case RowKind::emptyFilterList:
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
    for (const Row& row : next) {
        if (contains(rows, row)) staying.push_back(row);
    }
    for (std::size_t i = 0; i < staying.size(); ++i) {
        if (rows[i] == staying[i]) continue;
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
        std::size_t end = i + 1;
        while (end < next.size() && !(i < rows.size() && rows[i] == next[end])) ++end;
        beginInsertRows(parent, static_cast<int>(i), static_cast<int>(end - 1));
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(i), next.begin() + static_cast<std::ptrdiff_t>(i),
                    next.begin() + static_cast<std::ptrdiff_t>(end));
        endInsertRows();
        i = end;
    }
}

void SidebarModel::setTopArray(std::vector<QObject*> items) {
    syncRows(QModelIndex(), topArray_, items);
}

void SidebarModel::syncFilterRows() {
    std::vector<std::shared_ptr<QObject>> next(filterContainer_->children().begin(), filterContainer_->children().end());
    if (next.empty()) next.push_back(userFilterEmptyListItem_);
    syncRows(topIndexOf(filterContainer_), filterRows_, next);
    watchFilterItems();
}

void SidebarModel::watchFilterItems() {
    // Saved filters are the user's own few rows: each is watched for its name and matcher.
    for (const auto& connection : filterItemConnections_) disconnect(connection);
    filterItemConnections_.clear();
    for (const auto& row : filterRows_) {
        auto* item = qobject_cast<PredicateFilterContainerItem*>(row.get());
        if (!item) continue;
        const auto changed = [this, item] { itemDidChange(item); };
        filterItemConnections_.push_back(connect(item, &PredicateFilterContainerItem::nameChanged, this, changed));
        filterItemConnections_.push_back(connect(item, &PredicateFilterContainerItem::filterChanged, this, changed));
    }
}

void SidebarModel::itemDidChange(const QObject* item) {
    const QModelIndex at = indexOf(item);
    if (at.isValid()) emit dataChanged(at, at);
}

void SidebarModel::scheduleCountRepaint() {
    if (countRepaintPending_) return;
    countRepaintPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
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

void SidebarModel::willInsertNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) {
    beginInsertRows(indexOfPathNode(parent), static_cast<int>(row), static_cast<int>(row + count - 1));
}

void SidebarModel::didInsertNodes(const URLHierarchyPathSegment*, std::size_t, std::size_t) {
    endInsertRows();
}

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

QMimeData* SidebarModel::mimeData(const QModelIndexList& indexes) const {
    if (indexes.isEmpty()) return nullptr;
    const QModelIndex& dragged = indexes.front();
    if (kindAt(dragged) != RowKind::filter) return nullptr;
    auto* data = new SidebarMimeData(this, filterRows_[static_cast<std::size_t>(dragged.row())]);
    data->setData(userFilterPasteboardType, QByteArray::number(dragged.row()));
    return data;
}

bool SidebarModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int, const QModelIndex& parent) const {
    // Between the rows of the dragged item's own group only.
    if (!data || row < 0) return false;
    return objectAt(parent) == filterContainer_ && data->hasFormat(userFilterPasteboardType);
}

bool SidebarModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                const QModelIndex& parent) {
    if (!canDropMimeData(data, action, row, column, parent)) return false;
    // Only a drag this sidebar made, whose item still sits where the drag says: the type and
    // a row alone could come from another program, or from before the list changed.
    const auto* own = qobject_cast<const SidebarMimeData*>(data);
    if (!own || own->model() != this) return false;
    bool isNumber = false;
    const int from = QString::fromUtf8(data->data(userFilterPasteboardType)).toInt(&isNumber, 10);
    const auto& children = filterContainer_->children();
    if (!isNumber || from < 0 || static_cast<std::size_t>(from) >= children.size() ||
        children[static_cast<std::size_t>(from)] != own->item() || static_cast<std::size_t>(row) > children.size()) {
        return false;
    }
    if (row == from || row == from + 1) return true;
    deferringSync([&] { filterContainer_->moveItem(static_cast<std::size_t>(from), static_cast<std::size_t>(row)); });
    return true;
}

} // namespace Quorvel
