#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONViewerController.h"

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonItem.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/Core/FlowHttpMessageBody.h"

#include <QPointer>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

// Bodies larger than this are read as JSON off the main thread: reading takes some 50 to 150 ms
// per megabyte, most of it making the value's nodes.
constexpr std::int64_t largestBodyReadInline = 256 * 1024;

// One reading at a time: a user going through many large bodies waits for the last one only,
// since readings no longer asked for are dropped before they start.
CoreTolvan::SerialQueue& readingQueue() {
    static CoreTolvan::SerialQueue queue("JSON reading");
    return queue;
}

} // namespace

JSONViewerController::JSONViewerController(QWidget* parent)
    : BodyViewerController(parent), jsonOutlineController_(new JSONOutlineViewController),
      readingRequest_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(jsonOutlineController_);
    startObservingBody();
}

JSONViewerController::~JSONViewerController() = default;

bool JSONViewerController::canShowBody(const std::shared_ptr<FlowHttpMessageBody>& body, const std::optional<std::string>&) {
    if (isEditingMessage()) return false;
    if (!body->isJsonReady() && body->size() > largestBodyReadInline) {
        readInBackground(body);
        return false;
    }
    if (!body->json()) return false;
    pendingBody_ = body;
    setNeedsDisplay();
    return true;
}

void JSONViewerController::readInBackground(const std::shared_ptr<FlowHttpMessageBody>& body) {
    if (readingBody_ == body) return;
    readingBody_ = body;
    const std::uint64_t request = ++*readingRequest_;
    QPointer<JSONViewerController> weak(this);
    readingQueue().async([weak, body, request, latest = readingRequest_] {
        if (latest->load() != request) return;
        body->json();
        CoreTolvan::MainQueue::async([weak, body] {
            JSONViewerController* self = weak.data();
            if (!self || self->readingBody_ != body) return;
            self->readingBody_.reset();
            // Support is decided again for the body shown now, which may not be this one.
            self->bodyChanged();
        });
    });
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
