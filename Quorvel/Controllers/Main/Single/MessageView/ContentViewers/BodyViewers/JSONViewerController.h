#pragma once

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"

#include <atomic>
#include <cstdint>

namespace Quorvel {

class JSONOutlineViewController;
class JsonItemTree;

// The JSON entry of the Body tab: any body with a JSON reading, unless it is being edited. The
// outline is built when the viewer is shown. A large body is read as JSON, and its tree made, on
// a queue of its own, not on the main thread; the viewer is unsupported until they are made.
class JSONViewerController : public BodyViewerController {
    Q_OBJECT

public:
    explicit JSONViewerController(QWidget* parent = nullptr);
    ~JSONViewerController() override;

    JSONOutlineViewController* outlineController() const { return jsonOutlineController_; }

protected:
    void letGoOfBody() override;
    bool canShowBody(const std::shared_ptr<FlowHttpMessageBody>& body, const std::optional<std::string>& mime) override;
    void displayContent() override;

private:
    void readInBackground(const std::shared_ptr<FlowHttpMessageBody>& body);

    JSONOutlineViewController* jsonOutlineController_; // child
    std::shared_ptr<JsonItemTree> pendingTree_;
    // The last body read and its tree (none when it has no JSON reading), kept while support is
    // asked for that body.
    std::shared_ptr<FlowHttpMessageBody> readBody_;
    std::shared_ptr<JsonItemTree> readTree_;
    // The body whose reading is on its way, and the number of the last one asked for: a reading
    // still waiting when another body is asked for is dropped.
    std::shared_ptr<FlowHttpMessageBody> readingBody_;
    std::shared_ptr<std::atomic<std::uint64_t>> readingRequest_;
};

} // namespace Quorvel
