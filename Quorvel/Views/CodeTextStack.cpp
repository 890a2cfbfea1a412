#include "Quorvel/Views/CodeTextStack.h"

#include "Quorvel/Views/CodeEditorView.h"
#include "Quorvel/Views/LargeTextView.h"

#include <algorithm>

namespace Quorvel {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::size_t nonBlanksBefore(std::string_view text, std::size_t position) {
    const auto end = text.begin() + static_cast<std::ptrdiff_t>(std::min(position, text.size()));
    return static_cast<std::size_t>(std::count_if(text.begin(), end, [](char c) { return !isBlank(c); }));
}

// Where `count` bytes that are not blanks come before: right after the last of them, or for a
// start, past the blanks after it too.
std::size_t afterNonBlanks(std::string_view text, std::size_t count, bool start) {
    std::size_t position = 0;
    for (; position < text.size() && count > 0; ++position) {
        if (!isBlank(text[position])) --count;
    }
    if (start) {
        while (position < text.size() && isBlank(text[position])) ++position;
    }
    // A formatter that changed more than blanks could put the count inside a character.
    while (position > 0 && position < text.size() && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80)
        --position;
    return position;
}

} // namespace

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

CodeTextStack::Place CodeTextStack::place() const {
    if (isShowingLargeText())
        return {largeTextView_->firstVisiblePosition(), largeTextView_->anchorPosition(), largeTextView_->caretPosition()};
    const auto line = codeView_->SendScintilla(
        QsciScintillaBase::SCI_DOCLINEFROMVISIBLE,
        static_cast<unsigned long>(codeView_->SendScintilla(QsciScintillaBase::SCI_GETFIRSTVISIBLELINE)));
    const auto position = [](long value) { return static_cast<std::size_t>(std::max(0L, value)); };
    return {position(codeView_->SendScintilla(QsciScintillaBase::SCI_POSITIONFROMLINE, static_cast<unsigned long>(line))),
            position(codeView_->SendScintilla(QsciScintillaBase::SCI_GETANCHOR)),
            position(codeView_->SendScintilla(QsciScintillaBase::SCI_GETCURRENTPOS))};
}

void CodeTextStack::setPlace(const Place& place) {
    if (isShowingLargeText()) {
        largeTextView_->setSelection(place.anchor, place.caret);
        largeTextView_->scrollToPosition(place.top);
        return;
    }
    const auto length = static_cast<std::size_t>(codeView_->byteLength());
    const auto position = [length](std::size_t value) { return static_cast<long>(std::min(value, length)); };
    // Selecting scrolls the caret into view, across too; the first line shown is then set again.
    codeView_->SendScintilla(QsciScintillaBase::SCI_SETSEL, static_cast<unsigned long>(position(place.anchor)),
                             position(place.caret));
    const auto line = codeView_->SendScintilla(QsciScintillaBase::SCI_LINEFROMPOSITION,
                                               static_cast<unsigned long>(position(place.top)));
    codeView_->SendScintilla(QsciScintillaBase::SCI_SETFIRSTVISIBLELINE,
                             static_cast<unsigned long>(codeView_->SendScintilla(
                                 QsciScintillaBase::SCI_VISIBLEFROMDOCLINE, static_cast<unsigned long>(line))));
}

CodeTextStack::Place CodeTextStack::placeInRelaidText(std::string_view from, std::string_view to, const Place& place) {
    const auto map = [&](std::size_t position, bool start) {
        return afterNonBlanks(to, nonBlanksBefore(from, position), start);
    };
    const bool empty = place.anchor == place.caret;
    const bool forward = place.anchor <= place.caret;
    return {map(place.top, true), map(place.anchor, empty || forward), map(place.caret, empty || !forward)};
}

void CodeTextStack::useCodeView() {
    largeTextView_->clear();
    setCurrentWidget(codeView_);
    setFocusProxy(codeView_);
}

} // namespace Quorvel
