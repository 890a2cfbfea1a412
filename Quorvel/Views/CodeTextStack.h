#pragma once

#include <QStackedWidget>

#include <memory>
#include <string_view>

namespace Quorvel {

class CodeEditorView;
class LargeTextView;

// A code view with a large text view behind it: a text too large for the code view, by a line or
// as a whole (LargeTextView::isTooLargeForCodeView), goes to the large text view, read-only and
// uncoloured, since the code view would hold the window for up to seconds taking it in. The focus
// goes to the view shown.
class CodeTextStack : public QStackedWidget {
    Q_OBJECT

public:
    // Takes the code view as a child.
    explicit CodeTextStack(CodeEditorView* codeView, QWidget* parent = nullptr);
    ~CodeTextStack() override;

    CodeEditorView* codeView() const { return codeView_; }
    LargeTextView* largeTextView() const { return largeTextView_; }
    bool isShowingLargeText() const;

    // When the text needs the large text view, shows it there (`owner` keeps it alive), empties
    // the code view and answers true; otherwise does what useCodeView does and answers false,
    // leaving the code view for the caller to fill.
    bool showInLargeTextViewIfNeeded(std::string_view text, std::shared_ptr<const void> owner);
    // Shows the code view and lets the large text view's text go.
    void useCodeView();
    // A text that grows as a body arrives: in the large text view, which takes what came since
    // the last call without laying the rest out again. Answers whether the text shown was one
    // this text begins with, whose place and selection then stay.
    bool showGrowingText(std::string_view text, std::shared_ptr<const void> owner);

private:
    void showInLargeTextView(std::string_view text, std::shared_ptr<const void> owner);

    CodeEditorView* codeView_;     // child
    LargeTextView* largeTextView_; // child
};

} // namespace Quorvel
