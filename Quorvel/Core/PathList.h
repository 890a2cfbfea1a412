#pragma once

#include "Quorvel/Core/FlowStoreObserver.h"
#include "Quorvel/Core/URLHierarchy.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace Quorvel {

class FlowStore;

// The model of the sidebar's host and path tree: keeps a URL hierarchy in step with the store
// and publishes its origin nodes that pass the host filter, or one placeholder when none does.
// Every filing or removal re-assigns `children`, the one notification the sidebar gets for a
// change anywhere in the tree. Main thread only.
class PathList : public QObject, public FlowStoreObserver {
    Q_OBJECT
    Q_PROPERTY(std::vector<std::shared_ptr<Quorvel::URLHierarchyPathSegment>> children READ children WRITE setChildren
                   NOTIFY childrenChanged)

public:
    using Children = std::vector<std::shared_ptr<URLHierarchyPathSegment>>;
    // Whether an origin node's value is listed.
    using HostFilter = std::function<bool(std::string_view value)>;

    // Files every stored flow and joins the store's observers; `children` shows the placeholder
    // until the first change.
    explicit PathList(FlowStore& store);
    ~PathList() override;

    const Children& children() const { return children_; }
    void setChildren(Children children);

    // Empty: every origin is listed. Call updateChildren after a change.
    const HostFilter& hostFilter() const { return hostFilter_; }
    void setHostFilter(HostFilter hostFilter) { hostFilter_ = std::move(hostFilter); }

    Q_INVOKABLE void updateChildren();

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
    Children children_;
    const std::shared_ptr<URLHierarchy> urlHierarchy_;
    HostFilter hostFilter_;
};

} // namespace Quorvel
