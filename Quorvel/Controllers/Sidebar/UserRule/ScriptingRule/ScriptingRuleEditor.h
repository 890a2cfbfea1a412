#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleContentEditor.h"

#include <QWidget>

class QLabel;

namespace Quorvel {

class CodeEditorView;

// The rule's script in a JavaScript code view, with a light each for whether the script defines
// onRequest and onResponse. Reading compiles the script; one that throws or does not parse is
// refused with the engine's message. The lights change when a content is read or loaded, not
// while the user types. A loaded content whose script runs no more (stuck in the engine) says so
// above the lights, until a content is read.
class ScriptingRuleEditor : public QWidget, public GenericRuleContentEditor<ScriptingRule::Content> {
    Q_OBJECT
public:
    explicit ScriptingRuleEditor(QWidget* parent = nullptr);

    RuleEditorAllowedFilterType allowedFilterType() const override {
        return RuleEditorAllowedFilterType::both(FlowPredicateRowTemplateSet::response);
    }
    QWidget* view() override { return this; }
    std::optional<Content> content() override;
    void setContent(const std::optional<Content>& content) override;

    // The script a new rule starts with.
    static QString initialScript();

    CodeEditorView* codeEditor() const { return codeEditor_; }
    bool onRequestLightIsOn() const { return onRequestOn_; }
    bool onResponseLightIsOn() const { return onResponseOn_; }
    QLabel* stuckNotice() const { return stuckNotice_; }

private:
    void refreshLights(const std::optional<Content>& content);
    void showStuck(const std::optional<std::string>& stuck);

    CodeEditorView* codeEditor_;
    QLabel* onRequestStatusView_;
    QLabel* onResponseStatusView_;
    QLabel* stuckNotice_;
    bool onRequestOn_ = false;
    bool onResponseOn_ = false;
};

} // namespace Quorvel
