#include "Quorvel/Views/CodeTextStack.h"

#include "Quorvel/Views/CodeEditorView.h"
#include "Quorvel/Views/LargeTextView.h"

namespace Quorvel {

CodeTextStack::CodeTextStack(CodeEditorView* codeView, QWidget* parent)
    : QStackedWidget(parent), codeView_(codeView), largeTextView_(new LargeTextView) {
    addWidget(codeView_);
    addWidget(largeTextView_);
    setFocusProxy(codeView_);
}

CodeTextStack::~CodeTextStack() = default;

bool CodeTextStack::isShowingLargeText() const {
    return currentWidget() == largeTextView_;
}

bool CodeTextStack::showInLargeTextViewIfNeeded(std::string_view text, std::shared_ptr<const void> owner) {
    if (!LargeTextView::isTooLargeForCodeView(text)) {
        useCodeView();
        return false;
    }
    showInLargeTextView(text, std::move(owner));
    return true;
}

void CodeTextStack::showInLargeTextView(std::string_view text, std::shared_ptr<const void> owner) {
    largeTextView_->setText(text, std::move(owner));
    codeView_->setUtf8Text({});
    setCurrentWidget(largeTextView_);
    setFocusProxy(largeTextView_);
}

bool CodeTextStack::showGrowingText(std::string_view text, std::shared_ptr<const void> owner) {
    const std::string_view shown = largeTextView_->text();
    if (isShowingLargeText() && !largeTextView_->isEditable() && !shown.empty() && text.starts_with(shown)) {
        largeTextView_->setGrownText(text, std::move(owner));
        return true;
    }
    showInLargeTextView(text, std::move(owner));
    return false;
}

void CodeTextStack::useCodeView() {
    largeTextView_->clear();
    setCurrentWidget(codeView_);
    setFocusProxy(codeView_);
}

} // namespace Quorvel
