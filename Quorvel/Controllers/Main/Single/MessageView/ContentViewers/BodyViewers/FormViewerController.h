#pragma once

#include "Quorvel/Controllers/Main/Single/FlowEditingValidation.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"
#include "Quorvel/Views/KeyedTabView.h"
#include "Quorvel/Views/NameValueEditor.h"

#include <memory>
#include <optional>

namespace Quorvel {

class KVObservation;
class OverrideAlertView;

// Name/value pairs of one message in a table: the query parameters of a request URL, the header
// fields of a message, or the fields of a URL-encoded form body. While the message is being
// edited every change is written back into the flow at once.
class FormViewerController : public MessageViewerController,
                             public FlowEditingValidation,
                             public NameValueEditorDelegate {
    Q_OBJECT

public:
    enum class FormType { url, body, headers };
    enum class Tab { edit, overrideAlert };

    explicit FormViewerController(FormType formType, QWidget* parent = nullptr);
    ~FormViewerController() override;

    FormType formType() const { return formType_; }
    void setFlowEditing(std::shared_ptr<const FlowEditing> editing) override;

    // Header names must be non-empty HTTP tokens and values free of CR, LF and NUL; the first
    // row that breaks this is named in a critical alert.
    bool validateEditing() override;
    // The first header row that cannot be sent: its alert texts (empty when all rows are sound).
    static std::optional<std::pair<QString, QString>> headerProblem(const std::vector<NameValueItem>& items);

    void itemsValueChanged(NameValueEditor& editor) override;
    bool implementsCopiedStringForItems() const override { return true; }
    QString copiedStringForItems(const std::vector<NameValueItem>& items) override;

    NameValueEditor* editor() const { return editor_; }
    Tab visibleTab() const { return tabView_->visibleKey(); }
    OverrideAlertView* overrideAlertView() const { return overrideAlertView_; }

private:
    void observeMessage(bool initial);
    void itemsChanged();
    void updateSupported();
    void overrideForm();
    std::vector<NameValueItem> sourceItems() const;

    FormType formType_;
    NameValueEditor* editor_;              // child
    OverrideAlertView* overrideAlertView_; // child
    KeyedTabView<Tab>* tabView_;           // child
    std::unique_ptr<KVObservation> observation_;
};

} // namespace Quorvel
