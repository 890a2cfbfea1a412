#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleContentEditor.h"

#include <QWidget>

class QComboBox;

namespace Quorvel {

// "Blocking requests by:" aborting the connection, or answering 403 or 503.
class BlockingRuleEditor : public QWidget, public GenericRuleContentEditor<BlockingRule::Content> {
    Q_OBJECT
public:
    explicit BlockingRuleEditor(QWidget* parent = nullptr);

    RuleEditorAllowedFilterType allowedFilterType() const override {
        return RuleEditorAllowedFilterType::both(FlowPredicateRowTemplateSet::request);
    }
    QWidget* view() override { return this; }
    std::optional<Content> content() override;
    void setContent(const std::optional<Content>& content) override;

    QComboBox* behaviourSelectionButton() const { return behaviourSelectionButton_; }

private:
    QComboBox* behaviourSelectionButton_;
};

} // namespace Quorvel
