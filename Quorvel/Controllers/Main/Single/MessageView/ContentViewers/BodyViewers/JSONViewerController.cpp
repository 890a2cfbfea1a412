#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONViewerController.h"

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONOutlineViewController.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JsonItem.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/Core/FlowHttpMessageBody.h"

#include <QPointer>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

// Bodies larger than this are read as JSON, and read again for the order of their members, off the
// main thread: reading takes some 50 to 150 ms per megabyte, most of it making the value's nodes.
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
    if (readBody_ != body) {
        readBody_.reset();
        readTree_.reset();
    }
    if (!readBody_) {
        if (body->size() > largestBodyReadInline) {
            readInBackground(body);
            return false;
        }
        readBody_ = body;
        if (body->json()) readTree_ = std::make_shared<JsonItemTree>(body);
    }
    if (!readTree_) return false;
    pendingTree_ = readTree_;
    setNeedsDisplay();
    return true;
}

void JSONViewerController::letGoOfBody() {
    readBody_.reset();
    readTree_.reset();
    pendingTree_.reset();
    readingBody_.reset();
    ++*readingRequest_;
    jsonOutlineController_->setTopItem(nullptr);
}

void JSONViewerController::readInBackground(const std::shared_ptr<FlowHttpMessageBody>& body) {
    if (readingBody_ == body) return;
    readingBody_ = body;
    const std::uint64_t request = ++*readingRequest_;
    QPointer<JSONViewerController> weak(this);
    readingQueue().async([weak, body, request, latest = readingRequest_] {
        if (latest->load() != request) return;
        std::shared_ptr<JsonItemTree> tree;
        if (body->json()) tree = std::make_shared<JsonItemTree>(body);
        CoreTolvan::MainQueue::async([weak, body, tree = std::move(tree)] {
            JSONViewerController* self = weak.data();
            if (!self || self->readingBody_ != body) return;
            self->readingBody_.reset();
            self->readBody_ = body;
            self->readTree_ = tree;
            // Support is decided again for the body shown now, which may not be this one.
            self->bodyChanged();
        });
    });
}

void JSONViewerController::displayContent() {
    if (!pendingTree_) return;
    jsonOutlineController_->setTopItem(std::move(pendingTree_));
    pendingTree_.reset();
    jsonOutlineController_->applyAutoExpansion();
    jsonOutlineController_->updateSelectedNode();
}

} // namespace Quorvel
