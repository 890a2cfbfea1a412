#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/HeaderModification/HeaderModificationRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/MessageTypesEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleContentEditor.h"
#include "Quorvel/Views/NameValueEditor.h"

#include <QWidget>

class QComboBox;

namespace Quorvel {

// Which messages, the header fields to set (an empty value removes the field) and what to do
// when a field of that name is there already.
class HeaderModificationRuleEditor : public QWidget,
                                     public GenericRuleContentEditor<HeaderModificationRule::Content>,
                                     private NameValueEditorDelegate,
                                     private MessageTypesEditorDelegate {
    Q_OBJECT
public:
    explicit HeaderModificationRuleEditor(QWidget* parent = nullptr);
    ~HeaderModificationRuleEditor() override;

    RuleEditorAllowedFilterType allowedFilterType() const override {
        return RuleEditorAllowedFilterType::both(FlowPredicateRowTemplateSet::response);
    }
    QWidget* view() override { return this; }
    // Nothing when a name is empty or not a token, or a value holds CR, LF or NUL: such a head
    // would be malformed on the wire.
    std::optional<Content> content() override;
    void setContent(const std::optional<Content>& content) override;

    NameValueEditor* headersEditor() const { return headersEditor_; }
    MessageTypesEditor* messageTypesEditor() const { return messageTypesEditor_; }
    QComboBox* behaviourPopupButton() const { return behaviourPopupButton_; }

private:
    void itemsValueChanged(NameValueEditor& editor) override;
    void messageTypesEditorDidChange(MessageTypesEditor& editor) override;

    NameValueEditor* headersEditor_;
    MessageTypesEditor* messageTypesEditor_;
    QComboBox* behaviourPopupButton_;
};

} // namespace Quorvel
