#include "Quorvel/Controllers/Main/Single/MessageView/MessageViewController.h"

#include "CoreTolvan/Proxy/ArrivingBody.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/BodyViewTabController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/FormViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/Code/CodeViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/WebSocketViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/RequestCookieViewerController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ResponseCookieViewerController.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/KVObservation.h"
#include "Quorvel/Views/BorderlessSegmentedCell.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace Quorvel {

namespace {

using Factory = std::function<MessageViewerController*()>;

const std::map<QString, Factory>& requestTabFactories() {
    static const std::map<QString, Factory> factories{
        {QStringLiteral("Body"), [] { return new BodyViewTabController(BodyViewTabController::MessageType::request); }},
        {QStringLiteral("Headers"), [] { return new FormViewerController(FormViewerController::FormType::headers); }},
        {QStringLiteral("Cookie"), [] { return new RequestCookieViewerController; }},
        {QStringLiteral("URL Query"), [] { return new FormViewerController(FormViewerController::FormType::url); }},
        {QStringLiteral("Code"),
         [] { return new CodeViewController(CodeViewController::ConvenienceViewType::commonRequestCode); }},
        {QStringLiteral("Raw"), [] { return new CodeViewController(CodeViewController::ConvenienceViewType::onlyRequestHTTP); }},
    };
    return factories;
}

const std::map<QString, Factory>& responseTabFactories() {
    static const std::map<QString, Factory> factories{
        {QStringLiteral("Body"), [] { return new BodyViewTabController(BodyViewTabController::MessageType::response); }},
        {QStringLiteral("Headers"), [] { return new FormViewerController(FormViewerController::FormType::headers); }},
        {QStringLiteral("Cookie"), [] { return new ResponseCookieViewerController; }},
        {QStringLiteral("WebSocket"), [] { return new WebSocketViewerController; }},
        {QStringLiteral("Raw"),
         [] { return new CodeViewController(CodeViewController::ConvenienceViewType::onlyResponseHTTP); }},
    };
    return factories;
}

const char* tabProperty(MessageViewController::MessageType side) {
    return side == MessageViewController::MessageType::request ? "tolvanRequestPaneTab" : "tolvanResponsePaneTab";
}

class HeaderBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        painter.setPen(color(Colors::splitViewGrid));
        painter.drawLine(0, height() - 1, width(), height() - 1);
    }
};

} // namespace

const std::vector<QString>& MessageViewController::tabNames(MessageType side, SingleMainControllerRole role) {
    static const std::vector<QString> requestTabNames{QStringLiteral("Body"),   QStringLiteral("URL Query"),
                                                      QStringLiteral("Headers"), QStringLiteral("Cookie"),
                                                      QStringLiteral("Code"),   QStringLiteral("Raw")};
    static const std::vector<QString> composerRequestTabNames{QStringLiteral("Body"), QStringLiteral("URL Query"),
                                                              QStringLiteral("Headers")};
    static const std::vector<QString> responseTabNames{QStringLiteral("WebSocket"), QStringLiteral("Body"),
                                                       QStringLiteral("Headers"), QStringLiteral("Cookie"),
                                                       QStringLiteral("Raw")};
    if (side == MessageType::response) return responseTabNames;
    return role == SingleMainControllerRole::composer ? composerRequestTabNames : requestTabNames;
}

MessageViewController::MessageViewController(MessageType side, SingleMainControllerRole role, QWidget* parent)
    : QWidget(parent), messageType_(side), headerBar_(new HeaderBar),
      messageTypeText_(makeLabel(side == MessageType::request ? QStringLiteral("Request") : QStringLiteral("Response"),
                                 ControlSize::regular)),
      tabSegControl_(new BorderlessSegmentedCell), optionViewContainer_(new QWidget), tabView_(new QStackedWidget),
      emptyPage_(new QWidget), arrivalsTimer_(new QTimer(this)) {
    arrivalsTimer_->setSingleShot(true);
    connect(arrivalsTimer_, &QTimer::timeout, this, &MessageViewController::tellArrivals);
    messageTypeText_->setFont(Fonts::systemFont(ControlSize::regular, FontWeight::bold));
    auto* optionLayout = new QHBoxLayout(optionViewContainer_);
    optionLayout->setContentsMargins(0, 0, 8, 0);
    headerBar_->setFixedHeight(30);
    auto* headerLayout = new QHBoxLayout(headerBar_);
    headerLayout->setContentsMargins(10, 0, 0, 1);
    headerLayout->setSpacing(10);
    headerLayout->addWidget(messageTypeText_);
    headerLayout->addWidget(tabSegControl_, 1, Qt::AlignLeft);
    headerLayout->addWidget(optionViewContainer_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(headerBar_);
    layout->addWidget(tabView_, 1);

    const auto& factories = side == MessageType::request ? requestTabFactories() : responseTabFactories();
    for (const QString& name : tabNames(side, role)) {
        MessageViewerController* made = factories.at(name)();
        contentViewControllers_.emplace_back(name, made);
        tabView_->addWidget(made);
    }
    tabView_->addWidget(emptyPage_);
    connect(tabSegControl_, &BorderlessSegmentedCell::segmentClicked, this, [this](int segment) { switchTab(segment); });

    for (const auto& [name, viewer] : contentViewControllers_) {
        suppportedObservations_.push_back(KVObservation::withTarget(viewer, {QStringLiteral("supported")}, KVOption::none,
                                                                    true, this, &MessageViewController::supportedChanged));
    }
    supportedChanged();
    selfObservations_.push_back(KVObservation::withTarget(
        this, {side == MessageType::request ? QStringLiteral("flow.request") : QStringLiteral("flow.response")},
        KVOption::Initial, true, this, &MessageViewController::flowMessageChanged));
    selfObservations_.push_back(KVObservation::withTarget(this, {QStringLiteral("flow.editing")}, KVOption::Initial, true,
                                                          this, &MessageViewController::flowEditingChanged));
}

MessageViewController::~MessageViewController() {
    for (auto& observation : selfObservations_) observation->invalidate();
    for (auto& observation : suppportedObservations_) observation->invalidate();
}

void MessageViewController::setFlow(std::shared_ptr<Flow> flow) {
    flow_ = std::move(flow);
    emit flowChanged();
}

MessageViewerController* MessageViewController::viewer(const QString& name) const {
    for (const auto& [tab, controller] : contentViewControllers_) {
        if (tab == name) return controller;
    }
    return nullptr;
}

void MessageViewController::flowMessageChanged() {
    std::shared_ptr<FlowHttpMessage> shown;
    if (flow_) {
        if (messageType_ == MessageType::request) shown = flow_->request();
        else shown = flow_->response();
    }
    setMessage(std::move(shown));
}

void MessageViewController::flowEditingChanged() {
    std::shared_ptr<const FlowEditing> editing = flow_ ? flow_->editing() : nullptr;
    for (const auto& [name, viewer] : contentViewControllers_) viewer->setFlowEditing(editing);
}

void MessageViewController::setMessage(std::shared_ptr<FlowHttpMessage> message) {
    if (message == message_) return;
    message_ = std::move(message);
    for (const auto& [name, viewer] : contentViewControllers_) viewer->setMessage(message_);
    disconnect(receivingConnection_);
    if (message_) {
        receivingConnection_ = connect(message_.get(), &FlowHttpMessage::receivingBodyChanged, this,
                                       &MessageViewController::followArrivals);
    }
    followArrivals();
}

bool MessageViewController::isFollowingArrivals() const {
    return arrivalsTimer_->isActive();
}

void MessageViewController::followArrivals() {
    if (!message_ || !message_->isReceivingBody()) {
        arrivalsTimer_->stop();
        return;
    }
    if (!arrivalsTimer_->isActive()) arrivalsTimer_->start(arrivalsInterval);
}

void MessageViewController::tellArrivals() {
    if (!message_ || !message_->isReceivingBody()) return;
    // Nothing more can arrive into a body that is not kept, or no longer.
    const auto& arriving = message_->arrivingBody();
    const bool ends = !arriving || arriving->isLetGo();
    std::chrono::steady_clock::duration took{};
    // A pane out of sight reads nothing: its viewers catch up when it shows again.
    if (isVisible() || ends) {
        const auto start = std::chrono::steady_clock::now();
        message_->announceArrivedBody();
        took = std::chrono::steady_clock::now() - start;
    }
    if (ends) return;
    arrivalsTimer_->start(std::max<std::chrono::milliseconds>(
        arrivalsInterval, std::chrono::ceil<std::chrono::milliseconds>(took * 9)));
}

std::optional<QString> MessageViewController::rememberedTab(const FlowHttpMessage& message, MessageType side) {
    const QVariant remembered = message.property(tabProperty(side));
    if (!remembered.isValid()) return std::nullopt;
    return remembered.toString();
}

void MessageViewController::supportedChanged() {
    supportedTabs_.clear();
    for (const auto& [name, viewer] : contentViewControllers_) {
        if (viewer->supported()) supportedTabs_.push_back(name);
    }
    updateSegments();
    selectedTab_.reset();
    if (!supportedTabs_.empty()) {
        selectedTab_ = supportedTabs_.front();
        if (message_) {
            const auto remembered = rememberedTab(*message_, messageType_);
            if (remembered && std::find(supportedTabs_.begin(), supportedTabs_.end(), *remembered) != supportedTabs_.end())
                selectedTab_ = *remembered;
        }
    }
    updateSelectedTab();
}

void MessageViewController::updateSegments() {
    QStringList labels;
    for (const QString& name : supportedTabs_) labels << name;
    tabSegControl_->setLabels(labels);
}

void MessageViewController::updateSelectedTab() {
    if (shownOptionView_) {
        shownOptionView_->hide();
        shownOptionView_->setParent(nullptr);
        // The viewer owns its option view: hand it back.
        for (const auto& [name, viewer] : contentViewControllers_) {
            if (viewer->optionView() == shownOptionView_) shownOptionView_->setParent(viewer);
        }
        shownOptionView_ = nullptr;
    }
    int selected = -1;
    for (int i = 0; i < static_cast<int>(supportedTabs_.size()); ++i) {
        if (selectedTab_ && supportedTabs_[static_cast<std::size_t>(i)] == *selectedTab_) selected = i;
    }
    tabSegControl_->setSelectedSegment(selected);
    if (!selectedTab_) {
        // Not the first viewer's page: an unsupported viewer still shows whatever it last had,
        // which belongs to another message (a failed flow has no response at all).
        tabView_->setCurrentWidget(emptyPage_);
        return;
    }
    MessageViewerController* shown = viewer(*selectedTab_);
    tabView_->setCurrentWidget(shown);
    if (QWidget* option = shown->optionView()) {
        optionViewContainer_->layout()->addWidget(option);
        option->show();
        shownOptionView_ = option;
    }
}

void MessageViewController::switchTab(int segment) {
    if (segment < 0 || segment >= static_cast<int>(supportedTabs_.size())) return;
    selectedTab_ = supportedTabs_[static_cast<std::size_t>(segment)];
    updateSelectedTab();
    if (message_) message_->setProperty(tabProperty(messageType_), *selectedTab_);
}

void MessageViewController::selectPreviousTabItem() {
    if (!selectedTab_) return;
    const auto found = std::find(supportedTabs_.begin(), supportedTabs_.end(), *selectedTab_);
    if (found == supportedTabs_.end()) return;
    const auto count = static_cast<std::ptrdiff_t>(supportedTabs_.size());
    selectedTab_ = supportedTabs_[static_cast<std::size_t>(((found - supportedTabs_.begin()) - 1 + count) % count)];
    updateSelectedTab();
}

void MessageViewController::selectNextTabItem() {
    if (!selectedTab_) return;
    const auto found = std::find(supportedTabs_.begin(), supportedTabs_.end(), *selectedTab_);
    if (found == supportedTabs_.end()) return;
    const auto count = static_cast<std::ptrdiff_t>(supportedTabs_.size());
    selectedTab_ = supportedTabs_[static_cast<std::size_t>(((found - supportedTabs_.begin()) + 1) % count)];
    updateSelectedTab();
}

bool MessageViewController::validateEditing() {
    for (const QString& name : supportedTabs_) {
        if (auto* validation = dynamic_cast<FlowEditingValidation*>(viewer(name)); validation && !validation->validateEditing())
            return false;
    }
    return true;
}

} // namespace Quorvel
