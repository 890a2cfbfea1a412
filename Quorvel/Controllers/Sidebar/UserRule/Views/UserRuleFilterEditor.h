#pragma once

#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserFlowRuleFilter.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleContentEditor.h"

#include <QWidget>

class QComboBox;

namespace Quorvel {

class UserRuleFilterEditor;

// Told after every change of the choice or of the conditions.
class UserRuleFilterEditorDelegate {
public:
    virtual ~UserRuleFilterEditorDelegate();
    virtual void userRuleFilterEditorDidChange(UserRuleFilterEditor& editor) = 0;
};

// The rule window's row that decides which flows a rule applies to, as the kind allows: always
// conditions, a choice between every flow and conditions, or nothing (every flow).
class UserRuleFilterEditor : public QWidget, private FlowPredicateEditorDelegate {
    Q_OBJECT
public:
    explicit UserRuleFilterEditor(RuleEditorAllowedFilterType allowedFilterType, QWidget* parent = nullptr);
    ~UserRuleFilterEditor() override;

    RuleEditorAllowedFilterType allowedFilterType() const { return allowedFilterType_; }

    // Every flow, or the conditions shown (or kept, see FlowPredicateEditor).
    UserFlowRuleFilter ruleFilter() const;
    // A stored filter: for a choice, "to all flows" replaces the rows with one fresh hidden row;
    // for conditions only, "all" changes nothing; without conditions nothing changes.
    void setRuleFilter(const UserFlowRuleFilter& filter);

    // Not owned.
    void setFilterEditorDelegate(UserRuleFilterEditorDelegate* delegate) { delegate_ = delegate; }

    // The choice ("to all flows" or "if the following conditions are met:"), for a choice only.
    QComboBox* typeSelection() const { return typeSelection_; }
    // The conditions, when the kind has any.
    FlowPredicateEditor* predicateEditor() const { return predicateEditor_; }

private:
    void flowPredicateEditorDidEdit(FlowPredicateEditor& editor) override;
    void filterTypeSelectionChanged();
    void makePredicateEditor();

    RuleEditorAllowedFilterType allowedFilterType_;
    UserRuleFilterEditorDelegate* delegate_ = nullptr; // not owned
    QComboBox* typeSelection_ = nullptr;
    FlowPredicateEditor* predicateEditor_ = nullptr;
};

} // namespace Quorvel
