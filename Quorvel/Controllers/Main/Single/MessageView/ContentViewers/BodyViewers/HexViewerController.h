#pragma once

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"

#include <memory>

class QStackedWidget;

namespace Quorvel {

class HexView;
class KVMultiObervation;

// The hex viewer of the Body tab: the body's bytes, editable while the shown message is the one
// being edited (every edit written back at once), or a notice when the body was streamed.
class HexViewerController : public MessageViewerController {
    Q_OBJECT

public:
    explicit HexViewerController(QWidget* parent = nullptr);
    ~HexViewerController() override;

    void setFlowEditing(std::shared_ptr<const FlowEditing> editing) override;

    HexView* hexView() const { return hexView_; }
    bool isShowingStreamNotice() const;

private:
    void updateSupported();
    void bodyStreamedOrChanged();
    void hexViewDataChanged();

    HexView* hexView_;         // child
    QWidget* streamNotice_;    // child
    QStackedWidget* tabView_;  // child
    std::unique_ptr<KVMultiObervation> selfObservation_;
    // The message whose bytes are shown, to keep the caret while that message is edited.
    const FlowHttpMessage* shownMessage_ = nullptr;
};

} // namespace Quorvel
