#pragma once

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"

#include <memory>

class QLabel;
class QStackedWidget;

namespace Quorvel {

class HexView;
class KVMultiObervation;

// The hex viewer of the Body tab: the body's bytes, editable while the shown message is the one
// being edited (every edit written back at once), or a notice when the body was streamed or not
// kept for want of memory.
class HexViewerController : public MessageViewerController {
    Q_OBJECT

public:
    explicit HexViewerController(QWidget* parent = nullptr);
    ~HexViewerController() override;

    void setFlowEditing(std::shared_ptr<const FlowEditing> editing) override;

    enum class Notice { none, streamed, notKept };

    HexView* hexView() const { return hexView_; }
    // The notice shown in place of the bytes, if any.
    Notice shownNotice() const { return shownNotice_; }
    bool isShowingStreamNotice() const { return shownNotice() == Notice::streamed; }
    QLabel* noticeTitle() const { return noticeTitle_; }
    QLabel* noticeDetail() const { return noticeDetail_; }

private:
    void updateSupported();
    void showNotice(Notice notice);
    void bodyStreamedOrChanged();
    void hexViewDataChanged();

    HexView* hexView_;         // child
    QLabel* noticeTitle_;      // in noticePage_
    QLabel* noticeDetail_;     // in noticePage_
    QWidget* noticePage_;      // child
    Notice shownNotice_ = Notice::none;
    QStackedWidget* tabView_;  // child
    std::unique_ptr<KVMultiObervation> selfObservation_;
    // The message whose bytes are shown, to keep the caret while that message is edited.
    const FlowHttpMessage* shownMessage_ = nullptr;
};

} // namespace Quorvel
