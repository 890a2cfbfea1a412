#pragma once

#include "Quorvel/Core/FlowStoreObserver.h"
#include "Quorvel/Core/URLHierarchyListener.h"

#include <QAbstractItemModel>
#include <QMimeData>
#include <QPointer>

#include <memory>
#include <vector>

namespace Quorvel {

class BreakpointFilter;
class PathList;
class PredicateFilterContainer;
class PredicateFilterContainerItem;
class QuorvelCore;
class URLHierarchyPathSegment;
class UserRuleContainer;
class UserRuleContainerItem;

// The item of the "All Flows" row.
class AllFlowsItem : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
};

// The item of the one row an empty group shows ("New Filter...", "New Rule...").
class EmptyListItem : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
};

// What a drag of a saved filter or a rule carries: its type with the row as decimal text, as the
// sidebar's drag types say, and the item and the model it came from, which only a drag made by
// this sidebar has.
class SidebarMimeData : public QMimeData {
    Q_OBJECT

public:
    SidebarMimeData(const QAbstractItemModel* model, std::shared_ptr<QObject> item);
    ~SidebarMimeData() override;

    const QAbstractItemModel* model() const { return model_; }
    const std::shared_ptr<QObject>& item() const { return item_; }

private:
    QPointer<const QAbstractItemModel> model_;
    std::shared_ptr<QObject> item_;
};

// The sidebar's outline as one model over its top array: "All Flows", the breakpoint row while
// it is shown, the saved filters under "Filters", the user's rules under "Rules", and the host and
// path tree under "URL Hierarchy". Every row's index points at its item. It never resets: the
// groups follow their lists by inserting, removing and moving rows, the path tree through its
// listener, and counts are repainted once per event-loop turn after they change
// (`countsChanged`). Saved filters and rules are dragged within their own group (the types
// "tolvan.userFilter" and "tolvan.userRule"); a rule move reaches the proxy as one new list.
// Main thread.
class SidebarModel : public QAbstractItemModel, public FlowStoreObserver, private URLHierarchyListener {
    Q_OBJECT

public:
    enum class RowKind {
        none,
        allFlows,
        breakpoint,
        filterGroup,
        ruleGroup,
        urlGroup,
        filter,
        rule,
        pathSegment,
        emptyPathTree,
        emptyFilterList,
        emptyRuleList,
    };
    enum Role {
        kindRole = Qt::UserRole + 1, // a RowKind as int
        countRole,                   // the number of flows, for the rows that show one
        ruleKindRole,                // a rule's kind, as its title ("Map Local")
        ruleEnabledRole,             // whether a rule is enabled
        ruleStuckRole,               // why a rule's script runs no more, or nothing
    };

    static const QString userFilterPasteboardType; // "tolvan.userFilter"
    static const QString userRulePasteboardType;   // "tolvan.userRule"

    // The path list and the breakpoint filter are the sidebar's; the saved filters the core's.
    SidebarModel(QuorvelCore& core, PathList& pathList, BreakpointFilter& breakpointFilter, QObject* parent = nullptr);
    ~SidebarModel() override;

    AllFlowsItem& allFlowsItem() const { return *allFlowsItem_; }
    EmptyListItem& userFilterEmptyListItem() const { return *filterGroup_.emptyItem; }
    EmptyListItem& userRuleEmptyListItem() const { return *ruleGroup_.emptyItem; }
    PredicateFilterContainer& filterContainer() const { return *filterContainer_; }
    UserRuleContainer& ruleContainer() const { return *ruleContainer_; }
    PathList& pathList() const { return pathList_; }

    // The top-level items in order. Assigning inserts and removes the rows that differ.
    const std::vector<QObject*>& topArray() const { return topArray_; }
    void setTopArray(std::vector<QObject*> items);

    QObject* objectAt(const QModelIndex& index) const;
    RowKind kindAt(const QModelIndex& index) const;
    // The row of an item of the outline (top-level, saved filter, rule or listed path node), or none.
    QModelIndex indexOf(const QObject* item) const;
    // The saved filter at a row, or none.
    std::shared_ptr<PredicateFilterContainerItem> filterItemAt(const QModelIndex& index) const;
    // The rule at a row, or none.
    std::shared_ptr<UserRuleContainerItem> ruleItemAt(const QModelIndex& index) const;

    // Reads the containers' lists again (they announce their changes; a caller that changes one
    // in several steps may ask once at the end, see deferringSync).
    void syncGroupRows();
    // Runs `changes` with the group lists not followed, then follows them once: a move made of
    // a removal and an insertion becomes one row move.
    template <typename Changes>
    void deferringSync(Changes&& changes) {
        ++syncDeferred_;
        changes();
        --syncDeferred_;
        syncGroupRows();
    }
    // A row's text changed (its name): it is painted again.
    void itemDidChange(const QObject* item);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

    void flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) override;
    void flowUpdateDidComplete(const std::shared_ptr<Flow>& flow) override;
    void flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) override;

signals:
    // Counts shown in the rows changed since the last time; sent once per event-loop turn.
    void countsChanged();

private:
    void willInsertNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) override;
    void didInsertNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) override;
    void willRemoveNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) override;
    void didRemoveNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) override;
    void flowCountDidChange(const URLHierarchyPathSegment& node) override;

    void scheduleCountRepaint();
    int topRowOf(const QObject* item) const;
    QModelIndex topIndexOf(const QObject* item) const;
    QModelIndex indexOfPathNode(const URLHierarchyPathSegment* node) const;
    // Makes `rows` equal `next` by removing, moving and inserting rows under `parent`.
    // A group of the user's own items: the saved filters or the rules, shown as the container's
    // children, or as its one empty-list row.
    struct ListGroup {
        QObject* container = nullptr; // the core's
        std::shared_ptr<EmptyListItem> emptyItem;
        // The rows as shown: the items (kept alive until their rows are gone) or the empty item.
        std::vector<std::shared_ptr<QObject>> rows;
        std::vector<QMetaObject::Connection> itemConnections;
    };
    template <typename Row>
    void syncRows(const QModelIndex& parent, std::vector<Row>& rows, const std::vector<Row>& next);
    template <typename Items>
    void syncGroup(ListGroup& group, const Items& items);
    // Repaints an item's row when one of its shown values changes.
    void watchGroupItems(ListGroup& group);
    const ListGroup* groupHolding(const QObject* item) const;
    // The row index of a saved filter or a rule in its group, or none.
    QModelIndex groupRowIndex(const QObject* item) const;

    QuorvelCore& core_;
    PathList& pathList_;
    BreakpointFilter& breakpointFilter_;
    PredicateFilterContainer* filterContainer_; // the core's
    UserRuleContainer* ruleContainer_;          // the core's
    const std::unique_ptr<AllFlowsItem> allFlowsItem_;
    std::vector<QObject*> topArray_;
    ListGroup filterGroup_;
    ListGroup ruleGroup_;
    unsigned syncDeferred_ = 0;
    bool countRepaintPending_ = false;
};

} // namespace Quorvel
