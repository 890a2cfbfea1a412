#include "Quorvel/Toolbar/ToolbarController.h"

#include "Quorvel/App/Commands.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Toolbar/ExportPanelController.h"
#include "Quorvel/Toolbar/ProxyStatusViewController.h"
#include "Quorvel/Toolbar/SearchFieldController.h"
#include "Quorvel/Toolbar/StatisticsPanelController.h"
#include "Quorvel/Util/KVObservation.h"
#include "Quorvel/Util/NamedImages.h"
#include "Quorvel/Views/Popover.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QToolBar>
#include <QToolButton>

#include <variant>

namespace Quorvel {

namespace {

// A fixed gap between toolbar items; flexible ones take what is left, shared equally.
QWidget* makeSpace(bool flexible) {
    auto* space = new QWidget;
    if (flexible) {
        space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    } else {
        space->setFixedWidth(12);
    }
    return space;
}

} // namespace

ToolbarController::ToolbarController(QuorvelCore& core, QObject* parent)
    : QObject(parent), core_(core), toolbar_(new QToolBar) {
    toolbar_->setObjectName(QStringLiteral("mainWindowToolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar_->toggleViewAction()->setEnabled(false);
    toolbar_->setIconSize(QSize(16, 16));

    listenToggleButton_ = makeButton(QStringLiteral("listenToggleButton"), Commands::toggleProxyListening);
    recordToggleButton_ = makeButton(QStringLiteral("recordToggleButton"), Commands::toggleProxyRecording);
    composeButton_ = makeButton(QStringLiteral("composeButton"), Commands::composeNewFlow);
    composeButton_->setIcon(NamedImages::tintedIcon(QStringLiteral("ComposeIcon")));
    exportButton_ = makeButton(QStringLiteral("exportButton"), Commands::toggleExportPopover);
    exportButton_->setIcon(NamedImages::tintedIcon(QStringLiteral("Share")));
    statisticsButton_ = makeButton(QStringLiteral("statisticsButton"), Commands::toggleStatisticsPopover);
    statisticsButton_->setIcon(NamedImages::tintedIcon(QStringLiteral("statistics")));

    proxyStatusViewController_ = new ProxyStatusViewController(core_);
    searchFieldController_ = std::make_unique<SearchFieldController>(core_.sharedStore());

    addItem(QStringLiteral("listenToggleButton"), listenToggleButton_);
    addItem(QStringLiteral("recordToggleButton"), recordToggleButton_);
    addItem(QStringLiteral("composeButton"), composeButton_);
    addItem(QStringLiteral("space"), makeSpace(false));
    addItem(QStringLiteral("space"), makeSpace(false));
    addItem(QStringLiteral("flexibleSpace"), makeSpace(true));
    addItem(QStringLiteral("status"), proxyStatusViewController_);
    addItem(QStringLiteral("flexibleSpace"), makeSpace(true));
    addItem(QStringLiteral("exportButton"), exportButton_);
    addItem(QStringLiteral("statisticsButton"), statisticsButton_);
    addItem(QStringLiteral("searchField"), searchFieldController_->searchField());

    observations_.push_back(
        KVObservation::withTarget(&core_, {"proxyStatus"}, KVOption::none, true, this, &ToolbarController::updateUI));
    observations_.push_back(KVObservation::withTarget(&core_.store(), {"recording"}, KVOption::none, true, this,
                                                      &ToolbarController::updateUI));
    updateUI();
}

ToolbarController::~ToolbarController() = default;

Popover* ToolbarController::statisticsPopover() {
    if (!statisticsPopover_) {
        statisticsPopover_ = std::make_unique<Popover>();
        statisticsPanelController_ = new StatisticsPanelController(core_);
        statisticsPopover_->setContentWidget(statisticsPanelController_);
    }
    return statisticsPopover_.get();
}

Popover* ToolbarController::exportPopover() {
    if (!exportPopover_) {
        exportPopover_ = std::make_unique<Popover>();
        exportPanelController_ = new ExportPanelController(core_);
        exportPopover_->setContentWidget(exportPanelController_);
        Popover* popover = exportPopover_.get();
        connect(popover, &Popover::aboutToShow, exportPanelController_, [this, popover] {
            // The file dialogs are sheets on the window the toolbar is in.
            exportPanelController_->setMainWindow(toolbar_->window());
            exportPanelController_->popoverWillShow(popover);
        });
    }
    return exportPopover_.get();
}

ExportPanelController* ToolbarController::exportPanelController() {
    exportPopover();
    return exportPanelController_;
}

StatisticsPanelController* ToolbarController::statisticsPanelController() {
    statisticsPopover();
    return statisticsPanelController_;
}

QToolButton* ToolbarController::makeButton(const QString& name, const QString& command) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setAutoRaise(false);
    button->setFixedWidth(buttonWidth);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QToolButton::clicked, this, [button, command] {
        CommandRouter::shared().send(command, CommandSender{button, {}});
    });
    return button;
}

void ToolbarController::addItem(const QString& identifier, QWidget* view) {
    QAction* item = toolbar_->addWidget(view);
    item->setObjectName(identifier);
    items_.push_back(item);
}

void ToolbarController::updateUI() {
    const bool listening = std::holds_alternative<QuorvelCore::ProxyStatus::Listening>(core_.proxyStatus().value);
    listenToggleButton_->setIcon(NamedImages::tintedIcon(listening ? QStringLiteral("Stop") : QStringLiteral("Play")));
    recordToggleButton_->setEnabled(listening);
    // Shown whatever the listener does, so a disabled switch still tells whether recording is on.
    recordToggleButton_->setIcon(
        NamedImages::tintedIcon(core_.store().recording() ? QStringLiteral("Pause Record") : QStringLiteral("Record")));
}

void ToolbarController::focusSearchField() {
    QLineEdit* field = searchFieldController_->searchField();
    if (!field->window() || field->window() == field) return;
    field->window()->activateWindow();
    field->setFocus(Qt::ShortcutFocusReason);
    field->selectAll();
}

bool ToolbarController::canPerform(const QString& command) const {
    if (command == Commands::performFindPanelAction) {
        // Find pressed in another window (a composer) stays there: the search field is this window's.
        const QWidget* focus = QApplication::focusWidget();
        const QWidget* window = focus ? focus->window() : QApplication::activeWindow();
        return !window || window == searchFieldController_->searchField()->window();
    }
    return command == Commands::toggleStatisticsPopover || command == Commands::toggleExportPopover;
}

void ToolbarController::perform(const QString& command, const CommandSender&) {
    if (command == Commands::performFindPanelAction) {
        focusSearchField();
    } else if (command == Commands::toggleExportPopover) {
        exportPopover()->toggleRelativeTo(exportButton_);
    } else if (command == Commands::toggleStatisticsPopover) {
        statisticsPopover()->toggleRelativeTo(statisticsButton_);
    }
}

} // namespace Quorvel
