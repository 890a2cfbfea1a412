#pragma once

#include "Quorvel/Core/FlowStoreObserver.h"
#include "Quorvel/Core/URLHierarchy.h"
#include "Quorvel/Core/URLHierarchyListener.h"

#include <QObject>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace Quorvel {

class EmptyPathTreeItem;
class FlowStore;

// The model of the sidebar's host and path tree: keeps a URL hierarchy in step with the store
// and lists its origin nodes that pass the host filter, in the hierarchy's order, or one
// placeholder when none does. Its listener hears every change of that list and, below the listed
// origins, of the tree (the top level is this list); `childrenChanged` follows every change of
// the list. Main thread only.
class PathList : public QObject, public FlowStoreObserver, private URLHierarchyListener {
    Q_OBJECT
    Q_PROPERTY(std::vector<std::shared_ptr<Quorvel::URLHierarchyPathSegment>> children READ children NOTIFY
                   childrenChanged)

public:
    using Children = std::vector<std::shared_ptr<URLHierarchyPathSegment>>;
    // Whether an origin node's value is listed.
    using HostFilter = std::function<bool(std::string_view value)>;

    // Files every stored flow, lists the origins and joins the store's observers.
    explicit PathList(FlowStore& store);
    ~PathList() override;

    const Children& children() const { return children_; }
    // The placeholder listed while no origin is.
    const std::shared_ptr<EmptyPathTreeItem>& placeholder() const { return placeholder_; }
    // The place of a listed origin in `children`, or none.
    std::optional<std::size_t> rowOf(const URLHierarchyPathSegment& origin) const;

    // Empty: every origin is listed. Call updateChildren after a change.
    const HostFilter& hostFilter() const { return hostFilter_; }
    void setHostFilter(HostFilter hostFilter) { hostFilter_ = std::move(hostFilter); }
    // Lists the origins that pass the host filter now: those that no longer pass leave, those
    // that now pass join, the others stay where they are.
    Q_INVOKABLE void updateChildren();

    // The one listener, or none; not owned.
    void setListener(URLHierarchyListener* listener) { listener_ = listener; }

    URLHierarchy& urlHierarchy() { return *urlHierarchy_; }
    const URLHierarchy& urlHierarchy() const { return *urlHierarchy_; }

    // Files a flow anew, so that one whose URL changed moves to its new path; once a flow has a
    // response its further live reports are not looked at.
    void flowDidUpdate(const std::shared_ptr<Flow>& flow, FlowStoreUpdateCause cause) override;
    void flowUpdateDidComplete(const std::shared_ptr<Flow>& flow) override;
    void flowsDidRemove(const std::vector<std::shared_ptr<Flow>>& flows) override;

signals:
    void childrenChanged();

private:
    void willInsertNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) override;
    void didInsertNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) override;
    void willRemoveNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) override;
    void didRemoveNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) override;
    void flowCountDidChange(const URLHierarchyPathSegment& node) override;

    bool passes(const URLHierarchyPathSegment& origin) const { return !hostFilter_ || hostFilter_(origin.value()); }
    bool showsPlaceholder() const;
    // Whether a node of the tree is listed, through its origin.
    bool isListed(const URLHierarchyPathSegment* node) const;
    void insertRows(std::size_t row, const Children& nodes);
    void removeRows(std::size_t row, std::size_t count);

    Children children_;
    const std::shared_ptr<EmptyPathTreeItem> placeholder_;
    const std::shared_ptr<URLHierarchy> urlHierarchy_;
    HostFilter hostFilter_;
    URLHierarchyListener* listener_ = nullptr;
};

} // namespace Quorvel
