#pragma once

#include "Quorvel/App/CommandRouter.h"

#include <QObject>

#include <memory>
#include <vector>

class QAction;
class QToolBar;
class QToolButton;

namespace Quorvel {

class KVObservation;
class Popover;
class ProxyStatusViewController;
class QuorvelCore;
class SearchFieldController;
class ExportPanelController;
class StatisticsPanelController;

// The main window's toolbar: the listen switch, the record switch, the compose button, the proxy
// status in the middle, the export and statistics buttons and the URL search at the right. The buttons send their commands through
// the router but keep their own enabled state: the record switch is disabled while the proxy is
// not listening. Fixed: the user cannot move or change it.
class ToolbarController : public QObject, public CommandTarget {
    Q_OBJECT

public:
    explicit ToolbarController(QuorvelCore& core, QObject* parent = nullptr);
    ~ToolbarController() override;

    QToolBar* toolbar() const { return toolbar_; }
    QToolButton* listenToggleButton() const { return listenToggleButton_; }
    QToolButton* recordToggleButton() const { return recordToggleButton_; }
    QToolButton* composeButton() const { return composeButton_; }
    QToolButton* exportButton() const { return exportButton_; }
    QToolButton* statisticsButton() const { return statisticsButton_; }
    // The export popover with its panel, made on first use and kept: its scope, format and
    // options stay as the user left them.
    Popover* exportPopover();
    ExportPanelController* exportPanelController();
    // The statistics popover with its panel, made on first use and kept, so it reopens as it was.
    Popover* statisticsPopover();
    StatisticsPanelController* statisticsPanelController();
    ProxyStatusViewController* proxyStatusViewController() const { return proxyStatusViewController_; }
    SearchFieldController* searchFieldController() const { return searchFieldController_.get(); }
    // The toolbar's items in order, identified by objectName ("listenToggleButton", "space",
    // "flexibleSpace", "status", "searchField", ...).
    const std::vector<QAction*>& items() const { return items_; }

    // Refreshes the two switches from the proxy status and the recording switch.
    void updateUI();
    // Puts the keyboard focus into the search field (when it is in a window).
    void focusSearchField();

    bool canPerform(const QString& command) const override;
    void perform(const QString& command, const CommandSender& sender) override;

    static constexpr int buttonWidth = 38;

private:
    QToolButton* makeButton(const QString& name, const QString& command);
    void addItem(const QString& identifier, QWidget* view);

    QuorvelCore& core_; // owned by the main window controller, which owns this controller
    QToolBar* toolbar_;
    QToolButton* listenToggleButton_;
    QToolButton* recordToggleButton_;
    QToolButton* composeButton_;
    QToolButton* exportButton_;
    QToolButton* statisticsButton_;
    std::unique_ptr<Popover> exportPopover_;
    ExportPanelController* exportPanelController_ = nullptr; // in the popover
    std::unique_ptr<Popover> statisticsPopover_;
    StatisticsPanelController* statisticsPanelController_ = nullptr; // in the popover
    ProxyStatusViewController* proxyStatusViewController_ = nullptr; // in the toolbar
    std::unique_ptr<SearchFieldController> searchFieldController_;
    std::vector<QAction*> items_; // owned by the toolbar
    std::vector<std::unique_ptr<KVObservation>> observations_;
};

} // namespace Quorvel
