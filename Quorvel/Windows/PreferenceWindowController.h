#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QAction;
class QDialog;
class QStackedWidget;
class QToolBar;

namespace Quorvel {

class ProxyConfigPreferenceViewController;
class QuorvelCore;

// The preferences window: a toolbar of panes (General, Network, HTTPS) over the chosen pane. It
// is not modal; its title is the pane's label, its size the pane's own and fixed; closing it only
// hides it, and the next showing brings back the same panes.
class PreferenceWindowController : public QObject {
    Q_OBJECT

public:
    explicit PreferenceWindowController(QuorvelCore& core, QObject* parent = nullptr);
    ~PreferenceWindowController() override;

    QDialog* window() const { return window_.get(); }
    // Shows the window (the pane chosen last, General the first time) and brings it to the front.
    void showWindow();

    const std::vector<ProxyConfigPreferenceViewController*>& panes() const { return panes_; }
    ProxyConfigPreferenceViewController* selectedPane() const;
    // Shows the pane with that identifier; false when there is none.
    bool selectPane(const QString& identifier);
    QAction* paneAction(const QString& identifier) const;

private:
    void showPane(std::size_t index);

    std::unique_ptr<QDialog> window_;
    QToolBar* toolbar_;      // in the window
    QStackedWidget* stack_;  // in the window
    std::vector<ProxyConfigPreferenceViewController*> panes_; // in the stack
    std::vector<QAction*> actions_;                            // in the toolbar
};

} // namespace Quorvel
