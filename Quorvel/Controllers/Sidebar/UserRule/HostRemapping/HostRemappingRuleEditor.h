#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/HostRemapping/HostRemappingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleContentEditor.h"
#include "Quorvel/Views/NameValueEditor.h"

#include <QWidget>

namespace Quorvel {

// One table of "Host" and "Remap to" rows, each "name" or "name:port". Reading never fails; the
// rule applies to every flow, so the window shows no conditions.
class HostRemappingRuleEditor : public QWidget,
                                public GenericRuleContentEditor<HostRemappingRule::Content>,
                                private NameValueEditorDelegate {
    Q_OBJECT
public:
    explicit HostRemappingRuleEditor(QWidget* parent = nullptr);
    ~HostRemappingRuleEditor() override;

    RuleEditorAllowedFilterType allowedFilterType() const override { return RuleEditorAllowedFilterType::all(); }
    QWidget* view() override { return this; }
    bool isBordered() const override { return false; }
    std::optional<Content> content() override;
    void setContent(const std::optional<Content>& content) override;

    NameValueEditor* nameValueEditor() const { return nameValueEditor_; }

private:
    void itemsValueChanged(NameValueEditor& editor) override;

    NameValueEditor* nameValueEditor_;
};

} // namespace Quorvel
