#pragma once

#include "Quorvel/App/CommandRouter.h"

#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QToolButton;

namespace Quorvel {

class IPListController;
class KVObservation;
class Popover;
class ProxyErrorViewController;
class QuorvelCore;

// The middle of the toolbar: one rounded field that says what the proxy listener does and
// whether recording is paused, with either an error icon (opening a popover with the failure)
// or a small button with this machine's address (opening the address list). 380 pixels wide.
class ProxyStatusViewController : public QWidget, public CommandTarget {
    Q_OBJECT

public:
    explicit ProxyStatusViewController(QuorvelCore& core, QWidget* parent = nullptr);
    ~ProxyStatusViewController() override;

    static constexpr int viewWidth = 380;

    // Rewrites the status text, shows the error icon or the address button.
    void updateUI();
    // Rewrites the address button's title.
    void updateIPAddress();
    // The error icon's action.
    void showError();
    // The address button's action ("showIpAddressList:"): only while remote clients are allowed.
    void showIpAddressList();

    bool canPerform(const QString& command) const override;
    void perform(const QString& command, const CommandSender& sender) override;

    QLabel* statusTextField() const { return statusTextField_; }
    QToolButton* errorIcon() const { return errorIcon_; }
    QToolButton* ipButton() const { return ipButton_; }
    Popover* errorPopover() const { return errorPopover_; }
    Popover* ipPopover() const { return ipPopover_; }
    ProxyErrorViewController* proxyErrorController() const { return proxyErrorController_; }
    IPListController* ipListController() const { return ipListController_; }

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutChildren();
    // "Proxy failed to start: " and as much of the reason as the field has room for.
    QString failedStartText(const QString& message) const;

    QLabel* statusTextField_;
    QuorvelCore& core_; // owned by the main window controller, which outlives this view
    QToolButton* errorIcon_;
    QToolButton* ipButton_;
    Popover* errorPopover_;
    ProxyErrorViewController* proxyErrorController_; // in errorPopover_
    IPListController* ipListController_;             // in ipPopover_
    Popover* ipPopover_;
    std::vector<std::unique_ptr<KVObservation>> observations_;
};

} // namespace Quorvel
