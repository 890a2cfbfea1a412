#pragma once

#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateRowTemplates.h"
#include "Quorvel/Controllers/Sidebar/UserRule/TypedUserFlowRuleContent.h"

#include <QString>

#include <optional>

class QWidget;

namespace Quorvel {

class RuleContentEditor;

// The conditions a rule kind allows: always a predicate over the set's rows, a choice between
// every flow and such a predicate, or none (every flow).
struct RuleEditorAllowedFilterType {
    enum class Kind { predicate, both, all };

    static RuleEditorAllowedFilterType predicate(FlowPredicateRowTemplateSet set) { return {Kind::predicate, set}; }
    static RuleEditorAllowedFilterType both(FlowPredicateRowTemplateSet set) { return {Kind::both, set}; }
    static RuleEditorAllowedFilterType all() { return {Kind::all, FlowPredicateRowTemplateSet::request}; }

    Kind kind;
    FlowPredicateRowTemplateSet rowTemplateSet;  // for predicate and both

    bool operator==(const RuleEditorAllowedFilterType& other) const {
        return kind == other.kind && (kind == Kind::all || rowTemplateSet == other.rowTemplateSet);
    }
};

// Told after every change the user makes to a content editor's controls (never when the owner
// loads a content).
class RuleContentEditorDelegate {
public:
    virtual ~RuleContentEditorDelegate();
    virtual void ruleContentEditorDidChange(RuleContentEditor& editor) = 0;
};

// The panel of the rule editor window that edits one kind's content. Main thread only.
class RuleContentEditor {
public:
    virtual ~RuleContentEditor();

    // Constant for the editor's life.
    virtual RuleEditorAllowedFilterType allowedFilterType() const = 0;
    // The view the window embeds; the editor keeps it until the window takes it.
    virtual QWidget* view() = 0;
    // Whether the window frames the view in a box with margins.
    virtual bool isBordered() const { return true; }
    // The content the controls describe, tagged with the editor's kind, or nothing (see
    // editingErrorMessage). Writing loads the controls; nothing, or a content of another kind,
    // clears them.
    virtual std::optional<TypedUserFlowRuleContent> typedRuleContent() = 0;
    virtual void setTypedRuleContent(const std::optional<TypedUserFlowRuleContent>& content) = 0;
    // Why the last read of the content gave nothing: the text the user sees.
    const std::optional<QString>& editingErrorMessage() const { return editingErrorMessage_; }

    // Not owned and never kept alive: the owner clears it before it goes, or outlives the editor.
    RuleContentEditorDelegate* ruleContentEditorDelegate() const { return delegate_; }
    void setRuleContentEditorDelegate(RuleContentEditorDelegate* delegate) { delegate_ = delegate; }

protected:
    void tellDelegate() {
        if (delegate_) delegate_->ruleContentEditorDidChange(*this);
    }
    void setEditingErrorMessage(std::optional<QString> message) { editingErrorMessage_ = std::move(message); }

private:
    RuleContentEditorDelegate* delegate_ = nullptr; // not owned
    std::optional<QString> editingErrorMessage_;
};

// A content editor of one kind's content record.
template <typename ContentType>
class GenericRuleContentEditor : public RuleContentEditor {
public:
    using Content = ContentType;

    // The record the controls describe, or nothing with editingErrorMessage set (or left as it
    // was, when the controls give no reason).
    virtual std::optional<Content> content() = 0;
    // Loads a record; nothing clears the controls.
    virtual void setContent(const std::optional<Content>& content) = 0;

    std::optional<TypedUserFlowRuleContent> typedRuleContent() final {
        std::optional<Content> current = content();
        if (!current) return std::nullopt;
        return TypedUserFlowRuleContent::typedContent(std::move(*current));
    }
    void setTypedRuleContent(const std::optional<TypedUserFlowRuleContent>& content) final {
        const Content* own = content ? content->template contentAs<Content>() : nullptr;
        setContent(own ? std::optional<Content>(*own) : std::nullopt);
    }
};

} // namespace Quorvel
