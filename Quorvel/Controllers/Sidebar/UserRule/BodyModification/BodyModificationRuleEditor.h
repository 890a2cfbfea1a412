#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/BodyModification/BodyModificationRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/StringModificationEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/MessageTypesEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleContentEditor.h"

#include <QWidget>

namespace Quorvel {

// Which messages, and the text change applied to their bodies (no URL patterns).
class BodyModificationRuleEditor : public QWidget,
                                   public GenericRuleContentEditor<BodyModificationRule::Content>,
                                   private MessageTypesEditorDelegate,
                                   private StringModificationEditorDelegate {
    Q_OBJECT
public:
    explicit BodyModificationRuleEditor(QWidget* parent = nullptr);
    ~BodyModificationRuleEditor() override;

    RuleEditorAllowedFilterType allowedFilterType() const override {
        return RuleEditorAllowedFilterType::both(FlowPredicateRowTemplateSet::response);
    }
    QWidget* view() override { return this; }
    std::optional<Content> content() override;
    void setContent(const std::optional<Content>& content) override;

    StringModificationEditor* stringModificationEditor() const { return stringModificationEditor_; }
    MessageTypesEditor* messageTypesEditor() const { return messageTypesEditor_; }

private:
    void messageTypesEditorDidChange(MessageTypesEditor& editor) override;
    void stringModificationEditorDidChange(StringModificationEditor& editor) override;

    StringModificationEditor* stringModificationEditor_;
    MessageTypesEditor* messageTypesEditor_;
};

} // namespace Quorvel
