#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRuleContentEditor.h"

#include "Quorvel/Util/ControlFactories.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>

namespace Quorvel {

BreakpointRuleContentEditor::BreakpointRuleContentEditor(QWidget* parent)
    : QWidget(parent),
      requestBreakpointCheckbox_(makeCheckbox(QStringLiteral("Request"), ControlSize::regular, std::nullopt, this)),
      responseBreakpointCheckbox_(makeCheckbox(QStringLiteral("Response"), ControlSize::regular, std::nullopt, this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeLabel(QStringLiteral("Breakpoint on:"), ControlSize::regular, this));
    layout->addWidget(requestBreakpointCheckbox_);
    layout->addWidget(responseBreakpointCheckbox_);
    layout->addStretch(1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    for (QCheckBox* box : {requestBreakpointCheckbox_, responseBreakpointCheckbox_})
        connect(box, &QCheckBox::clicked, this, [this] { tellDelegate(); });
}

std::optional<BreakpointRule::Content> BreakpointRuleContentEditor::content() {
    return BreakpointRule::Content(requestBreakpointCheckbox_->isChecked(), responseBreakpointCheckbox_->isChecked());
}

void BreakpointRuleContentEditor::setContent(const std::optional<Content>& content) {
    requestBreakpointCheckbox_->setChecked(content && content->breaksOnRequest);
    responseBreakpointCheckbox_->setChecked(content && content->breaksOnResponse);
}

} // namespace Quorvel
