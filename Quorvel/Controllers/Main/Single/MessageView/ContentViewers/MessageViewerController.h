#pragma once

#include "Quorvel/Core/FlowEditing.h"
#include "Quorvel/Core/FlowHttpMessage.h"

#include <QWidget>

#include <memory>

namespace Quorvel {

class KVObservation;

// The base of every viewer a message pane shows in a tab: it is handed one message (a request
// or a response), says through `supported` whether it can show it, may ask to be the default
// choice, follows the flow's editing state and may offer an option view for the pane's header.
//
// The widget is the viewer's view. A viewer whose page is not shown only decides `supported`;
// the work of filling its view waits until it is first shown (setNeedsDisplay).
class MessageViewerController : public QWidget {
    Q_OBJECT
    Q_PROPERTY(Quorvel::FlowHttpMessage* message READ messageObject NOTIFY messageChanged)
    Q_PROPERTY(bool supported READ supported NOTIFY supportedChanged)

public:
    explicit MessageViewerController(QWidget* parent = nullptr);
    ~MessageViewerController() override;

    const std::shared_ptr<FlowHttpMessage>& message() const { return message_; }
    // Every assignment is announced.
    virtual void setMessage(std::shared_ptr<FlowHttpMessage> message);

    bool supported() const { return supported_; }

    virtual bool isRecommended() const { return isRecommended_; }
    virtual void setRecommended(bool recommended) { isRecommended_ = recommended; }

    const std::shared_ptr<const FlowEditing>& flowEditing() const { return flowEditing_; }
    virtual void setFlowEditing(std::shared_ptr<const FlowEditing> editing);

    // Whether the message shown is the one being edited: at a response breakpoint the response,
    // at a request breakpoint or while composing the request.
    bool isEditingMessage() const;
    static bool isEditedMessage(const FlowEditing* editing, const FlowHttpMessage* message);

    // An accessory control for the pane's header while this viewer's tab is selected; not owned
    // by the caller.
    virtual QWidget* optionView() { return nullptr; }

signals:
    void messageChanged();
    // Sent on every assignment, also when the value stays.
    void supportedChanged();

protected:
    // Every assignment is announced.
    void setSupported(bool supported);

    // Asks for displayContent now when the view is shown, else when it is next shown.
    void setNeedsDisplay();
    bool needsDisplay() const { return needsDisplay_; }
    // Fills the view from the current message; called only while the view is shown.
    virtual void displayContent() {}

    void showEvent(QShowEvent* event) override;

    // Puts a message that an edit produced into its flow, as request or response by its kind.
    static void storeInFlow(const std::shared_ptr<FlowHttpMessage>& old, const std::shared_ptr<FlowHttpMessage>& copy);

    // For a viewer's one observation of "message.body", made without the equality test, which
    // would drop a new message bringing the same body object: whether the body is another object
    // than at the last call (always at the first), or the message is and its body is one of the
    // markers, which unrelated messages share. `anyNewMessage`: any other message counts, for a
    // viewer that shows the head too (a message copied for a header edit keeps its body).
    bool isShownBodyReplaced(bool anyNewMessage = false);

private:
    FlowHttpMessage* messageObject() const { return message_.get(); }

    std::shared_ptr<FlowHttpMessage> message_;
    bool supported_ = false;
    bool isRecommended_ = true;
    std::shared_ptr<const FlowEditing> flowEditing_;
    bool needsDisplay_ = false;
    // What isShownBodyReplaced saw last; weak, so that a new object at a freed one's address
    // still counts as replaced.
    bool hasSeenMessage_ = false;
    std::weak_ptr<FlowHttpMessage> seenMessage_;
    std::weak_ptr<FlowHttpMessageBody> seenBody_;
    bool seenHadMessage_ = false;
    bool seenHadBody_ = false;
};

// A body viewer whose support depends only on the body and the MIME type: it watches
// "message.body" and asks canShowBody each time the message or its body is replaced.
class BodyViewerController : public MessageViewerController {
    Q_OBJECT

public:
    explicit BodyViewerController(QWidget* parent = nullptr);
    ~BodyViewerController() override;

protected:
    // Whether this viewer can show the body of the MIME type; may prepare showing it.
    virtual bool canShowBody(const std::shared_ptr<FlowHttpMessageBody>& body, const std::optional<std::string>& mime) = 0;
    // No message or no body any more: drops what was read or shown of the last one, whose flow may
    // have been deleted.
    virtual void letGoOfBody() {}
    // Subclasses call this once they are fully made (the observation's first call runs at once).
    void startObservingBody();
    // Decides `supported` for the message's body now.
    void bodyChanged();

private:
    void bodyObserved();

    std::unique_ptr<KVObservation> bodyObervation_; // the name is spelt so on purpose
};

} // namespace Quorvel
