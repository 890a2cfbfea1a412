#include "Quorvel/Controllers/Sidebar/UserRule/BodyModification/BodyModificationRuleEditor.h"

#include <QVBoxLayout>

namespace Quorvel {

BodyModificationRuleEditor::BodyModificationRuleEditor(QWidget* parent)
    : QWidget(parent),
      stringModificationEditor_(new StringModificationEditor({StringModification::Case::urlPattern}, nullptr, this)),
      messageTypesEditor_(new MessageTypesEditor(this)) {
    stringModificationEditor_->setEditorDelegate(this);
    messageTypesEditor_->setEditorDelegate(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(messageTypesEditor_);
    layout->addWidget(stringModificationEditor_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

BodyModificationRuleEditor::~BodyModificationRuleEditor() {
    stringModificationEditor_->setEditorDelegate(nullptr);
    messageTypesEditor_->setEditorDelegate(nullptr);
}

void BodyModificationRuleEditor::messageTypesEditorDidChange(MessageTypesEditor&) { tellDelegate(); }
void BodyModificationRuleEditor::stringModificationEditorDidChange(StringModificationEditor&) { tellDelegate(); }

std::optional<BodyModificationRule::Content> BodyModificationRuleEditor::content() {
    auto modification = stringModificationEditor_->stringModification();
    if (!modification) {
        setEditingErrorMessage(stringModificationEditor_->editingErrorMessage());
        return std::nullopt;
    }
    return BodyModificationRule::Content(std::move(*modification), messageTypesEditor_->messageTypes());
}

void BodyModificationRuleEditor::setContent(const std::optional<Content>& content) {
    messageTypesEditor_->setMessageTypes(content ? std::optional(content->messageTypes) : std::nullopt);
    stringModificationEditor_->setStringModification(content ? std::optional(content->bodyStringModification) : std::nullopt);
}

} // namespace Quorvel
