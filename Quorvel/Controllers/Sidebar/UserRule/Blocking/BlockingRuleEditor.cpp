#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRuleEditor.h"

#include "Quorvel/Util/ControlFactories.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>

namespace Quorvel {

using Behaviour = BlockingRule::Content::BlockingBehaviour;

BlockingRuleEditor::BlockingRuleEditor(QWidget* parent)
    : QWidget(parent),
      behaviourSelectionButton_(makePopUpButton<Behaviour>({{QStringLiteral("aborting the connection"), Behaviour::abort},
                                                            {QStringLiteral("responding HTTP 403"), Behaviour::status403},
                                                            {QStringLiteral("responding HTTP 503"), Behaviour::status503}},
                                                           this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeLabel(QStringLiteral("Blocking requests by:"), ControlSize::regular, this));
    layout->addWidget(behaviourSelectionButton_);
    layout->addStretch(1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    behaviourSelectionButton_->setCurrentIndex(0);
    connect(behaviourSelectionButton_, &QComboBox::activated, this, [this] { tellDelegate(); });
}

std::optional<BlockingRule::Content> BlockingRuleEditor::content() {
    if (behaviourSelectionButton_->currentIndex() < 0) return std::nullopt;
    return BlockingRule::Content(static_cast<Behaviour>(behaviourSelectionButton_->currentData().toLongLong()));
}

void BlockingRuleEditor::setContent(const std::optional<Content>& content) {
    const int index =
        content ? behaviourSelectionButton_->findData(static_cast<qlonglong>(content->blockingBehaviour)) : -1;
    behaviourSelectionButton_->setCurrentIndex(std::max(index, 0));
}

} // namespace Quorvel
