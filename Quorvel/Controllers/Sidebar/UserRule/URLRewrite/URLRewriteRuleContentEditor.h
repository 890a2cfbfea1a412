#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/StringModificationEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/URLRewrite/URLRewriteRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleContentEditor.h"

#include <QWidget>

class QComboBox;
class QLabel;

namespace Quorvel {

// "Rewrite:" a part of the request URL, shown with an example of that part, by a text change
// (no URL patterns).
class URLRewriteRuleContentEditor : public QWidget,
                                    public GenericRuleContentEditor<URLRewriteRule::Content>,
                                    private StringModificationEditorDelegate {
    Q_OBJECT
public:
    explicit URLRewriteRuleContentEditor(QWidget* parent = nullptr);
    ~URLRewriteRuleContentEditor() override;

    RuleEditorAllowedFilterType allowedFilterType() const override {
        return RuleEditorAllowedFilterType::both(FlowPredicateRowTemplateSet::request);
    }
    QWidget* view() override { return this; }
    std::optional<Content> content() override;
    void setContent(const std::optional<Content>& content) override;

    QComboBox* rewriteTargetSelectionButton() const { return rewriteTargetSelectionButton_; }
    QLabel* targetExampleLabel() const { return targetExampleLabel_; }
    StringModificationEditor* stringModificationEditor() const { return stringModificationEditor_; }

private:
    void stringModificationEditorDidChange(StringModificationEditor& editor) override;
    void rewriteTargetSelectionChanged();

    QComboBox* rewriteTargetSelectionButton_;
    QLabel* targetExampleLabel_;
    StringModificationEditor* stringModificationEditor_;
};

} // namespace Quorvel
