#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/Anticache/AnticacheRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleContentEditor.h"

#include <QWidget>

#include <array>

class QCheckBox;
class QLabel;

namespace Quorvel {

// Four boxes, one per cache-defeating step, each followed by the headers that step removes or
// adds. Every combination is a content; all four are on at first.
class AnticacheRuleEditor : public QWidget, public GenericRuleContentEditor<AnticacheRule::Content> {
    Q_OBJECT
public:
    explicit AnticacheRuleEditor(QWidget* parent = nullptr);

    RuleEditorAllowedFilterType allowedFilterType() const override {
        return RuleEditorAllowedFilterType::both(FlowPredicateRowTemplateSet::request);
    }
    QWidget* view() override { return this; }
    std::optional<Content> content() override;
    void setContent(const std::optional<Content>& content) override;

    // In order: remove request headers, add request headers, remove response headers, add
    // response headers.
    const std::array<QCheckBox*, 4>& checkBoxes() const { return checkBoxes_; }
    // The header list shown after each box's title.
    const std::array<QLabel*, 4>& headerLists() const { return headerLists_; }

private:
    std::array<QCheckBox*, 4> checkBoxes_{};
    std::array<QLabel*, 4> headerLists_{};
};

} // namespace Quorvel
