/*
 * Holds the body viewers of one message side in a stack and decides which of them is shown. A new
 * message or editing state goes to the viewers first; then subViewisSupportedChanged rebuilds the
 * pop-up from those that report support, and selectSubview picks a page. The pop-up's item data is
 * the record of what is offered, and offeredViewers and selectedViewer read it back. A choice by
 * the user is written into the message's view data and then takes the same path through
 * selectSubview.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/BodyViewTabController.h"

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/FormViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/HexViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/ImageViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/TextViewerController.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/KVObservation.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QScopedValueRollback>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace Quorvel {

// These strings are stored in the view data of messages, so a changed one would no longer match
// choices stored earlier. The titles of popUpTitle are for display and may change freely.
std::string_view rawValue(BodyViewer viewer) {
    switch (viewer) {
    case BodyViewer::json: return "json";
    case BodyViewer::image: return "image";
    case BodyViewer::form: return "form";
    case BodyViewer::text: return "text";
    case BodyViewer::hex: return "hex";
    }
    return {};
}

// The inverse of rawValue, found by comparing exactly: "json" gives a viewer, "JSON" gives none. A
// new kind has to be added to this list as well, or its stored choice is not recognised.
std::optional<BodyViewer> bodyViewerWithRawValue(std::string_view text) {
    for (BodyViewer viewer : {BodyViewer::json, BodyViewer::image, BodyViewer::form, BodyViewer::text, BodyViewer::hex}) {
        if (rawValue(viewer) == text) return viewer;
    }
    return std::nullopt;
}

QString popUpTitle(BodyViewer viewer) {
    switch (viewer) {
    case BodyViewer::json: return QStringLiteral("JSON");
    case BodyViewer::image: return QStringLiteral("Image");
    case BodyViewer::form: return QStringLiteral("Form");
    case BodyViewer::text: return QStringLiteral("Text");
    case BodyViewer::hex: return QStringLiteral("Hex");
    }
    return {};
}

// The order counts twice: it is the order in the pop-up, and preferredViewer takes the first
// recommended kind in it.
const std::vector<BodyViewer>& BodyViewTabController::viewers(MessageType side) {
    static const std::vector<BodyViewer> request{BodyViewer::json, BodyViewer::image, BodyViewer::form, BodyViewer::text,
                                                 BodyViewer::hex};
    static const std::vector<BodyViewer> response{BodyViewer::json, BodyViewer::image, BodyViewer::text, BodyViewer::hex};
    return side == MessageType::request ? request : response;
}

BodyViewTabController::BodyViewTabController(MessageType side, QWidget* parent)
    : MessageViewerController(parent), tabView_(new QStackedWidget), subviewSelectionPopupButton_(new QComboBox(this)) {
    for (BodyViewer kind : viewers(side)) {
        MessageViewerController* made = nullptr;
        switch (kind) {
        case BodyViewer::json: made = new JSONViewerController; break;
        case BodyViewer::image: made = new ImageViewController; break;
        case BodyViewer::form: made = new FormViewerController(FormViewerController::FormType::body); break;
        case BodyViewer::text: made = new TextViewerController; break;
        case BodyViewer::hex: made = new HexViewerController; break;
        }
        // The pair list and the stack are filled together, so a kind found by viewer() is also a
        // page that can be made current.
        viewControllers_.emplace_back(kind, made);
        tabView_->addWidget(made);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabView_);

    setControlSize(subviewSelectionPopupButton_, ControlSize::small);
    subviewSelectionPopupButton_->setFont(Fonts::systemFont(ControlSize::small));
    subviewSelectionPopupButton_->setFrame(false);
    subviewSelectionPopupButton_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    subviewSelectionPopupButton_->setVisible(false);
    for (const auto& [kind, controller] : viewControllers_) {
        supportedObservations_.push_back(KVObservation::withTarget(controller, {QStringLiteral("supported")},
                                                                   KVOption::none, false, this,
                                                                   &BodyViewTabController::subViewisSupportedChanged));
    }
    // Needs the viewers and the pop-up to be in place. It sets the initial supported state and
    // fills the pop-up; without a message no page is chosen yet.
    subViewisSupportedChanged();
    // QComboBox emits activated for a choice by the user, not when code sets the index, so
    // selectSubview cannot come back here and store its own pick as the user's.
    connect(subviewSelectionPopupButton_, &QComboBox::activated, this,
            [this](int index) { subviewSelectionChanged(index); });
}

BodyViewTabController::~BodyViewTabController() {
    for (auto& observation : supportedObservations_) observation->invalidate();
}

void BodyViewTabController::setMessage(std::shared_ptr<FlowHttpMessage> message) {
    // The base class goes first, because selectSubview reads message() at the end of the update
    // and has to find the new one.
    MessageViewerController::setMessage(message);
    updateSubviews([&](MessageViewerController& controller) { controller.setMessage(message); });
}

void BodyViewTabController::setFlowEditing(std::shared_ptr<const FlowEditing> editing) {
    MessageViewerController::setFlowEditing(editing);
    updateSubviews([&](MessageViewerController& controller) { controller.setFlowEditing(editing); });
}

void BodyViewTabController::updateSubviews(const std::function<void(MessageViewerController&)>& update) {
    // The choice waits until every viewer has the new state: a viewer still holding the last
    // message must not be picked and shown on the way (a large body would load for nothing).
    {
        // The viewers may report a changed "supported" during the loop, and the flag makes
        // subViewisSupportedChanged ignore that. The rollback puts the former value back at the
        // end of the block, also when an update throws, so the call below is not ignored.
        const QScopedValueRollback<bool> holding(updatingSubviews_, true);
        for (const auto& [kind, controller] : viewControllers_) update(*controller);
    }
    subViewisSupportedChanged();
}

QWidget* BodyViewTabController::optionView() {
    return subviewSelectionPopupButton_;
}

MessageViewerController* BodyViewTabController::viewer(BodyViewer kind) const {
    for (const auto& [k, controller] : viewControllers_) {
        if (k == kind) return controller;
    }
    return nullptr;
}

std::vector<BodyViewer> BodyViewTabController::offeredViewers() const {
    std::vector<BodyViewer> offered;
    for (int i = 0; i < subviewSelectionPopupButton_->count(); ++i)
        offered.push_back(static_cast<BodyViewer>(subviewSelectionPopupButton_->itemData(i).toInt()));
    return offered;
}

std::optional<BodyViewer> BodyViewTabController::selectedViewer() const {
    const int index = subviewSelectionPopupButton_->currentIndex();
    if (index < 0) return std::nullopt;
    return static_cast<BodyViewer>(subviewSelectionPopupButton_->itemData(index).toInt());
}

void BodyViewTabController::subViewisSupportedChanged() {
    if (updatingSubviews_) return;
    std::vector<BodyViewer> collected;
    for (const auto& [kind, controller] : viewControllers_) {
        if (controller->supported()) collected.push_back(kind);
    }
    // The tab as a whole is supported when at least one viewer is. The setter is called for a real
    // change only, so rebuilding the pop-up with the same overall result sets nothing.
    if (!collected.empty() != supported()) setSupported(!collected.empty());
    {
        // Clearing and filling change the current index step by step. Listeners to the pop-up
        // should not see those passing states.
        const QSignalBlocker blocker(subviewSelectionPopupButton_);
        subviewSelectionPopupButton_->clear();
        for (BodyViewer kind : collected) subviewSelectionPopupButton_->addItem(popUpTitle(kind), static_cast<int>(kind));
    }
    selectSubview();
}

std::optional<BodyViewer> BodyViewTabController::preferredViewer(const FlowHttpMessage& message,
                                                                 const std::vector<BodyViewer>& offered) const {
    const auto& viewData = message.viewData();
    // A stored choice counts only while its viewer is offered. If "form" is stored and the offer
    // is json, text and hex, the search goes on with the first recommended of these three, and the
    // stored value is left as it is.
    if (const auto stored = viewData.find(std::string(viewDataKey)); stored != viewData.end()) {
        const auto chosen = bodyViewerWithRawValue(stored->second);
        if (chosen && std::find(offered.begin(), offered.end(), *chosen) != offered.end()) return chosen;
    }
    for (BodyViewer kind : offered) {
        if (const auto* controller = viewer(kind); controller && controller->isRecommended()) return kind;
    }
    return std::nullopt;
}

void BodyViewTabController::selectSubview() {
    const auto& shown = message();
    if (!shown) return;
    const std::vector<BodyViewer> offered = offeredViewers();
    const auto preferred = preferredViewer(*shown, offered);
    // Without a stored or recommended viewer the stack keeps the page it has.
    if (!preferred) return;
    if (auto* controller = viewer(*preferred)) tabView_->setCurrentWidget(controller);
    // The offer was read from the pop-up in order, so a position in it is also a pop-up index:
    // text in json, text, hex is at 1.
    const auto position = std::find(offered.begin(), offered.end(), *preferred) - offered.begin();
    const QSignalBlocker blocker(subviewSelectionPopupButton_);
    subviewSelectionPopupButton_->setCurrentIndex(static_cast<int>(position));
}

void BodyViewTabController::subviewSelectionChanged(int index) {
    const auto& shown = message();
    if (!shown || index < 0) return;
    const auto kind = static_cast<BodyViewer>(subviewSelectionPopupButton_->itemData(index).toInt());
    // The map is copied, changed and set as a whole, so entries under other keys are kept.
    auto viewData = shown->viewData();
    viewData[std::string(viewDataKey)] = std::string(rawValue(kind));
    shown->setViewData(std::move(viewData));
    // Reads the choice just stored back through preferredViewer, so the page follows the same rule
    // as for a newly set message.
    selectSubview();
}

// Asks just the viewer selected in the pop-up. An empty pop-up, or a viewer that does not
// implement FlowEditingValidation, has nothing to object to and passes.
bool BodyViewTabController::validateEditing() {
    const auto selected = selectedViewer();
    if (!selected) return true;
    if (auto* validation = dynamic_cast<FlowEditingValidation*>(viewer(*selected))) return validation->validateEditing();
    return true;
}

} // namespace Quorvel
