#pragma once

#include "Quorvel/Controllers/Main/Single/FlowEditingValidation.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class QComboBox;
class QStackedWidget;

namespace Quorvel {

class KVObservation;

// The kinds of body viewer, in the order they are offered.
enum class BodyViewer { json, image, form, text, hex };

// "json", "image", "form", "text", "hex".
std::string_view rawValue(BodyViewer viewer);
std::optional<BodyViewer> bodyViewerWithRawValue(std::string_view text);
// "JSON", "Image", "Form", "Text", "Hex".
QString popUpTitle(BodyViewer viewer);

// The Body tab of a message pane: one viewer of each kind for its side (no form viewer for
// responses), all kept supplied with the message and the editing state; a pop-up in the pane's
// header offers those that can show the body, one is picked for the user, and the user's own
// choice is kept in the message's view data under "bodyTab".
class BodyViewTabController : public MessageViewerController, public FlowEditingValidation {
    Q_OBJECT

public:
    enum class MessageType { request, response };
    static constexpr std::string_view viewDataKey = "bodyTab";

    explicit BodyViewTabController(MessageType side, QWidget* parent = nullptr);
    ~BodyViewTabController() override;

    static const std::vector<BodyViewer>& viewers(MessageType side);

    void setMessage(std::shared_ptr<FlowHttpMessage> message) override;
    void setFlowEditing(std::shared_ptr<const FlowEditing> editing) override;
    QWidget* optionView() override;
    bool validateEditing() override;

    // The viewer to show: the message's stored choice when offered, else the first offered one
    // that wants to be recommended.
    std::optional<BodyViewer> preferredViewer(const FlowHttpMessage& message, const std::vector<BodyViewer>& offered) const;

    MessageViewerController* viewer(BodyViewer kind) const;
    std::optional<BodyViewer> selectedViewer() const;
    // The viewers the pop-up offers, in order.
    std::vector<BodyViewer> offeredViewers() const;
    QComboBox* popUp() const { return subviewSelectionPopupButton_; }

private:
    void subViewisSupportedChanged();
    void selectSubview();
    void subviewSelectionChanged(int index);
    // Applies the update to every viewer, then chooses the viewer once.
    void updateSubviews(const std::function<void(MessageViewerController&)>& update);

    QStackedWidget* tabView_;                   // child
    QComboBox* subviewSelectionPopupButton_;    // child, shown in the pane's header
    std::vector<std::pair<BodyViewer, MessageViewerController*>> viewControllers_; // children
    std::vector<std::unique_ptr<KVObservation>> supportedObservations_;
    bool rebuilding_ = false;
    bool updatingSubviews_ = false;
};

} // namespace Quorvel
