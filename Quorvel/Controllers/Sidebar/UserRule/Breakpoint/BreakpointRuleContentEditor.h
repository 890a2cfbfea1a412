#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleContentEditor.h"

#include <QWidget>

class QCheckBox;

namespace Quorvel {

// "Breakpoint on:" with the boxes "Request" and "Response"; every state is a content.
class BreakpointRuleContentEditor : public QWidget, public GenericRuleContentEditor<BreakpointRule::Content> {
    Q_OBJECT
public:
    explicit BreakpointRuleContentEditor(QWidget* parent = nullptr);

    RuleEditorAllowedFilterType allowedFilterType() const override {
        return RuleEditorAllowedFilterType::predicate(FlowPredicateRowTemplateSet::response);
    }
    QWidget* view() override { return this; }
    std::optional<Content> content() override;
    void setContent(const std::optional<Content>& content) override;

    QCheckBox* requestBreakpointCheckbox() const { return requestBreakpointCheckbox_; }
    QCheckBox* responseBreakpointCheckbox() const { return responseBreakpointCheckbox_; }

private:
    QCheckBox* requestBreakpointCheckbox_;
    QCheckBox* responseBreakpointCheckbox_;
};

} // namespace Quorvel
