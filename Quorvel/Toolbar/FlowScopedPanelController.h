#pragma once

#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;

namespace Quorvel {

class Flow;
class QuorvelCore;

// The base of the toolbar's popovers that act on a scope of flows: a header with the panel's
// title and a scope pop-up ("Selected", "Listed", "All"), and the subclass's content below it.
// While the panel is shown, `flows()` is the scope's own list: the store's flows, the store's
// filtered flows or the core's selection. The panel follows that list change by change (a flow
// added, a flow removed) and takes it whole only when it opens, when the scope changes, or when
// the list is replaced as a whole (cleared, filtered anew, a new selection). Hidden, it follows
// nothing and holds no flow: `flows()` is empty.
class FlowScopedPanelController : public QWidget {
    Q_OBJECT

public:
    enum class FlowScopeChoice { listed, selected, all };

    // `core` is owned by the main window's controller, which outlives the panel.
    explicit FlowScopedPanelController(QuorvelCore& core, QWidget* parent = nullptr);
    ~FlowScopedPanelController() override;

    QuorvelCore& core() const { return core_; }
    // The flows in scope, in the scope's order.
    const std::vector<std::shared_ptr<Flow>>& flows() const;
    // The scope chosen in the pop-up.
    FlowScopeChoice flowScope() const;
    QComboBox* flowScopeSelectionButton();
    QWidget* contentView() const { return contentView_; }
    QLabel* titleLabel() const { return titleLabel_; }
    bool isFollowingScope() const { return subscription_ != nullptr; }

    // The position of the flow with this id in flows(), or nothing.
    std::optional<std::size_t> indexOfFlow(std::int64_t id) const;

    static QString title(FlowScopeChoice scope);

    static constexpr int headerHeight = 32;

protected:
    virtual FlowScopeChoice defaultFlowScope() const = 0;
    virtual QString title() const = 0;
    // Builds the content shown under the header; called once, when the panel is made complete.
    virtual QWidget* makeContentView() = 0;

    // flows() was taken whole.
    virtual void flowsDidReset() {}
    // flows()[index] was added.
    virtual void flowDidInsert(std::size_t index) { (void)index; }
    // The flow at `index` left flows(); those after it moved up by one.
    virtual void flowDidRemove(std::size_t index) { (void)index; }

    // Builds the header and the content; subclasses call it at the end of their constructor,
    // once their own fields exist.
    void loadView();
    // Follows the chosen scope anew (also when the pop-up changes).
    void flowScopeDidChange();

    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void stopFollowing();

    QuorvelCore& core_;
    QComboBox* flowScopeSelectionButton_ = nullptr; // in the header
    QLabel* titleLabel_ = nullptr;                  // in the header
    QWidget* contentView_ = nullptr;
    // What the panel follows while shown.
    struct Subscription;
    std::unique_ptr<Subscription> subscription_;
};

} // namespace Quorvel
