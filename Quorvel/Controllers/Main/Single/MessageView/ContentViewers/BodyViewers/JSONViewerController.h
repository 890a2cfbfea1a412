#pragma once

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"

namespace Quorvel {

class JSONOutlineViewController;

// The JSON entry of the Body tab: any body with a JSON reading, unless it is being edited. The
// outline is built when the viewer is shown.
class JSONViewerController : public BodyViewerController {
    Q_OBJECT

public:
    explicit JSONViewerController(QWidget* parent = nullptr);
    ~JSONViewerController() override;

    JSONOutlineViewController* outlineController() const { return jsonOutlineController_; }

protected:
    bool canShowBody(const std::shared_ptr<FlowHttpMessageBody>& body, const std::optional<std::string>& mime) override;
    void displayContent() override;

private:
    JSONOutlineViewController* jsonOutlineController_; // child
    std::shared_ptr<FlowHttpMessageBody> pendingBody_;
};

} // namespace Quorvel
