#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONViewerController.h"

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonItem.h"

#include <QVBoxLayout>

namespace Quorvel {

JSONViewerController::JSONViewerController(QWidget* parent)
    : BodyViewerController(parent), jsonOutlineController_(new JSONOutlineViewController) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(jsonOutlineController_);
    startObservingBody();
}

JSONViewerController::~JSONViewerController() = default;

bool JSONViewerController::canShowBody(const std::shared_ptr<FlowHttpMessageBody>& body, const std::optional<std::string>&) {
    if (isEditingMessage()) return false;
    if (!body->json()) return false;
    pendingBody_ = body;
    setNeedsDisplay();
    return true;
}

void JSONViewerController::displayContent() {
    if (!pendingBody_) return;
    auto tree = std::make_shared<JsonItemTree>(std::move(pendingBody_));
    pendingBody_.reset();
    jsonOutlineController_->setTopItem(std::move(tree));
    jsonOutlineController_->applyAutoExpansion();
    jsonOutlineController_->updateSelectedNode();
}

} // namespace Quorvel
