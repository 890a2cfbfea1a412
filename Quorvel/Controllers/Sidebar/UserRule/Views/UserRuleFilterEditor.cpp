/*
 * Builds a widget whose controls depend on the allowed kind, and converts between those controls
 * and a UserFlowRuleFilter. Which of the two child pointers are null tells the later methods which
 * kind was built. Edits in the rows and changes of the choice both end in the same delegate call.
 */
#include "Quorvel/Controllers/Sidebar/UserRule/Views/UserRuleFilterEditor.h"

#include "Quorvel/Util/ControlFactories.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace Quorvel {

UserRuleFilterEditorDelegate::~UserRuleFilterEditorDelegate() = default;

UserRuleFilterEditor::UserRuleFilterEditor(RuleEditorAllowedFilterType allowedFilterType, QWidget* parent)
    : QWidget(parent), allowedFilterType_(allowedFilterType) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(4);
    using Kind = RuleEditorAllowedFilterType::Kind;
    switch (allowedFilterType.kind) {
    case Kind::both: {
        layout->setContentsMargins(0, 0, 0, 10);
        typeSelection_ = new QComboBox(this);
        setControlSize(typeSelection_, ControlSize::small);
        typeSelection_->setFont(Fonts::systemFont(ControlSize::small));
        typeSelection_->addItems({QStringLiteral("to all flows"), QStringLiteral("if the following conditions are met:")});
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        row->addWidget(makeLabel(QStringLiteral("Apply this rule"), ControlSize::small, this));
        row->addWidget(typeSelection_);
        row->addStretch(1);
        layout->addLayout(row);
        makePredicateEditor();
        // Starts at "to all flows" with the rows hidden, the pairing that
        // filterTypeSelectionChanged keeps afterwards.
        typeSelection_->setCurrentIndex(0);
        predicateEditor_->setVisible(false);
        // QComboBox emits activated only when the user picks an entry, so setCurrentIndex in code
        // does not reach this handler.
        connect(typeSelection_, &QComboBox::activated, this, [this] { filterTypeSelectionChanged(); });
        break;
    }
    case Kind::predicate:
        layout->setContentsMargins(0, 0, 0, 10);
        layout->addWidget(makeLabel(QStringLiteral("Apply this rule if the following conditions are met:"), ControlSize::small, this));
        makePredicateEditor();
        break;
    case Kind::all:
        layout->setContentsMargins(0, 0, 0, 0);
        setFixedHeight(0);
        break;
    }
}

UserRuleFilterEditor::~UserRuleFilterEditor() {
    // The child editor is deleted by the QWidget base destructor, after this class's part is gone;
    // without this reset it would still point at a destroyed delegate.
    if (predicateEditor_) predicateEditor_->setDelegate(nullptr);
}

void UserRuleFilterEditor::makePredicateEditor() {
    predicateEditor_ = new FlowPredicateEditor(allowedFilterType_.rowTemplateSet, this);
    predicateEditor_->setMinimumHeight(120);
    predicateEditor_->setDelegate(this);
    layout()->addWidget(predicateEditor_);
}

UserFlowRuleFilter UserRuleFilterEditor::ruleFilter() const {
    // Without a combo box the index test is skipped, so a conditions-only editor goes straight to
    // its predicate.
    if (!predicateEditor_ || (typeSelection_ && typeSelection_->currentIndex() == 0)) return UserFlowRuleFilter::all();
    // The editor's predicate is always a compound one.
    return *UserFlowRuleFilter::predicate(predicateEditor_->predicate());
}

void UserRuleFilterEditor::setRuleFilter(const UserFlowRuleFilter& filter) {
    if (!predicateEditor_) return;
    if (filter.compoundPredicate()) {
        predicateEditor_->setPredicate(*filter.compoundPredicate());
        if (typeSelection_) typeSelection_->setCurrentIndex(1);
    } else {
        if (!typeSelection_) return;
        typeSelection_->setCurrentIndex(0);
        // One fresh row behind "to all flows".
        predicateEditor_->clear();
    }
    // Setting the index above emitted no activated signal, so the rows are shown or hidden here.
    // Loading a filter into a choice therefore notifies the delegate too.
    if (typeSelection_) filterTypeSelectionChanged();
}

void UserRuleFilterEditor::filterTypeSelectionChanged() {
    if (!typeSelection_) return;
    predicateEditor_->setVisible(typeSelection_->currentIndex() != 0);
    if (delegate_) delegate_->userRuleFilterEditorDidChange(*this);
}

void UserRuleFilterEditor::flowPredicateEditorDidEdit(FlowPredicateEditor&) {
    if (delegate_) delegate_->userRuleFilterEditorDidChange(*this);
}

} // namespace Quorvel
