/*
 * Runs a bar of filter buttons whose state follows one stored choice. A click goes to toggle or
 * toggleAll, which pass the next choice to setSelection; that stores it and calls applySelection,
 * which sets the buttons, replaces the bar's regions in the store and has the list filtered again.
 * A button carries its raw value as its text, and toggle reads the value back from there, so the
 * text must not be translated.
 */
#include "Quorvel/Controllers/FilterBar/FilterBarController.h"

#include "Quorvel/Core/FileTypeFilter.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/ImportedFilter.h"
#include "Quorvel/Core/ProtocolFilter.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/Fonts.h"

#include <QAction>
#include <QGuiApplication>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>

namespace Quorvel {

namespace {

// Without multiple, a click on the only chosen value keeps it. With multiple, erase returns 0 for
// an absent value, which is then added: {a, b} with b gives {a}, with c gives {a, b, c}.
template <typename Value>
void toggleValue(std::set<Value>& chosen, Value value, bool multiple) {
    if (!multiple) {
        chosen = {value};
    } else if (!chosen.erase(value)) {
        chosen.insert(value);
    }
}

template <typename Key>
std::vector<std::shared_ptr<FlowFilter>> filtersOf(const std::map<Key, std::shared_ptr<FlowFilter>>& filters,
                                                   const std::set<Key>& chosen) {
    std::vector<std::shared_ptr<FlowFilter>> result;
    // at throws for a key without a filter, so the map must cover every value that can be chosen.
    for (Key key : chosen) result.push_back(filters.at(key));
    return result;
}

} // namespace

FilterBarController::FilterBarController(std::shared_ptr<FlowStore> store, QObject* parent)
    : QObject(parent), toolbar_(new QToolBar), store_(std::move(store)) {
    toolbar_->setObjectName(QStringLiteral("filterBar"));
    toolbar_->setWindowTitle(tr("Filter Bar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    // Keeps a right click from reaching a main window's menu of toolbars, which could hide the
    // bar.
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar_->toggleViewAction()->setEnabled(false);

    allFilterButton_ = makeButton(tr("All"));
    connect(allFilterButton_, &QToolButton::clicked, this, &FilterBarController::toggleAll);
    for (FlowProtocol protocol : allFlowProtocols) {
        protocolButtons_.push_back(makeButton(QString::fromUtf8(rawValue(protocol))));
    }
    toolbar_->addSeparator();
    for (FileType type : allFileTypes) fileTypeButtons_.push_back(makeButton(QString::fromUtf8(rawValue(type))));
    // With this as context, the connections end with the controller, which the toolbar may
    // outlive.
    for (QToolButton* button : protocolButtons_) {
        connect(button, &QToolButton::clicked, this, [this, button] { toggle(button); });
    }
    for (QToolButton* button : fileTypeButtons_) {
        connect(button, &QToolButton::clicked, this, [this, button] { toggle(button); });
    }
    // Comes last because applySelection touches every button made above.
    setSelection(All{});
}

FilterBarController::~FilterBarController() = default;

QToolBar* FilterBarController::toolbar() const {
    return toolbar_;
}

QToolButton* FilterBarController::makeButton(const QString& title) {
    auto* button = new QToolButton;
    button->setObjectName(title);
    button->setText(title);
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    setControlSize(button, ControlSize::small);
    button->setFont(Fonts::systemFont(ControlSize::small));
    toolbar_->addWidget(button);
    return button;
}

void FilterBarController::setSelection(Selection selection) {
    // Taking off the last value leads back to All. isImported counts when it is set, even to
    // false.
    if (const auto* chosen = std::get_if<NotAll>(&selection)) {
        if (chosen->protocols.empty() && chosen->fileTypes.empty() && !chosen->isImported) selection = All{};
    }
    selection_ = std::move(selection);
    applySelection();
}

void FilterBarController::toggle(QAbstractButton* sender) {
    // An exclusive or: Ctrl with the setting off, or no Ctrl with it on, means multiple choice.
    const bool multiple = QGuiApplication::keyboardModifiers().testFlag(Qt::ControlModifier) != multiSelectByDefault_;
    NotAll next;
    // Starting from a copy keeps the other group: with protocol p and file type f chosen, a plain
    // click on protocol q gives q and f.
    if (const auto* chosen = std::get_if<NotAll>(&selection_)) next = *chosen;
    const auto isSender = [sender](QToolButton* button) { return button == sender; };
    if (std::any_of(protocolButtons_.begin(), protocolButtons_.end(), isSender)) {
        const auto protocol = flowProtocolWithRawValue(sender->text().toStdString());
        if (!protocol) return;
        toggleValue(next.protocols, *protocol, multiple);
    } else if (std::any_of(fileTypeButtons_.begin(), fileTypeButtons_.end(), isSender)) {
        const auto type = fileTypeWithRawValue(sender->text().toStdString());
        if (!type) return;
        toggleValue(next.fileTypes, *type, multiple);
    } else {
        // Not one of the bar's buttons: only the states a click may have flipped are put back.
        applySelection();
        return;
    }
    setSelection(std::move(next));
}

// Qt has already flipped the clicked button, so the choice is applied even if it was All before;
// that checks "All" again.
void FilterBarController::toggleAll() {
    setSelection(All{});
}

void FilterBarController::applySelection() {
    using Key = FlowStore::FilterRegionKey;
    // The regions are changed in a copy and written back whole, so those of other filter controls
    // stay. Erasing first means an emptied group leaves no region behind.
    FlowStore::SelectedFilters regions = store_->selectedFilters();
    regions.erase(Key::filterBarProtocol);
    regions.erase(Key::filterBarFileType);
    regions.erase(Key::filterBarIsImported);

    const NotAll* chosen = std::get_if<NotAll>(&selection_);
    allFilterButton_->setChecked(!chosen);
    for (std::size_t i = 0; i < protocolButtons_.size(); ++i) {
        // Index i pairs button and value only because the constructor made the buttons in this
        // array's order.
        protocolButtons_[i]->setChecked(chosen && chosen->protocols.count(allFlowProtocols[i]));
    }
    for (std::size_t i = 0; i < fileTypeButtons_.size(); ++i) {
        fileTypeButtons_[i]->setChecked(chosen && chosen->fileTypes.count(allFileTypes[i]));
    }
    // WebSocket messages have no file type: the file-type choice waits while WebSocket stands alone.
    const bool webSocketOnly = chosen && chosen->protocols == std::set<FlowProtocol>{FlowProtocol::webSocket};
    // The chosen file types stay in selection_ and their buttons stay checked; adding a second
    // protocol brings their region back.
    for (QToolButton* button : fileTypeButtons_) button->setEnabled(!webSocketOnly);

    if (chosen) {
        if (!chosen->protocols.empty()) regions[Key::filterBarProtocol] = filtersOf(protocolFilters(), chosen->protocols);
        if (!webSocketOnly && !chosen->fileTypes.empty()) {
            regions[Key::filterBarFileType] = filtersOf(fileTypeFilters(), chosen->fileTypes);
        }
        if (chosen->isImported) regions[Key::filterBarIsImported] = {importedFilters().at(*chosen->isImported)};
    }
    store_->setSelectedFilters(std::move(regions));
    store_->updateFilteredFlows();
}

const std::map<FlowProtocol, std::shared_ptr<FlowFilter>>& FilterBarController::protocolFilters() {
    if (protocolFilters_.empty()) {
        for (auto& [protocol, filter] : ProtocolFilter::makeAll(*store_)) protocolFilters_[protocol] = std::move(filter);
    }
    return protocolFilters_;
}

const std::map<FileType, std::shared_ptr<FlowFilter>>& FilterBarController::fileTypeFilters() {
    if (fileTypeFilters_.empty()) {
        for (auto& [type, filter] : FileTypeFilter::makeAll(*store_)) fileTypeFilters_[type] = std::move(filter);
    }
    return fileTypeFilters_;
}

const std::map<bool, std::shared_ptr<FlowFilter>>& FilterBarController::importedFilters() {
    // Empty means not made yet; both filters are then made together, as isImported may ask for
    // either.
    if (importedFilters_.empty()) {
        for (bool imported : {true, false}) importedFilters_[imported] = std::make_shared<ImportedFilter>(*store_, imported);
    }
    return importedFilters_;
}

} // namespace Quorvel
