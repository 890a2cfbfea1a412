#pragma once

#include <QStackedWidget>

#include <cstddef>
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

    // Where the reader is in the text shown, as byte positions: where the first line or row
    // shown starts, and the selection's anchor and caret.
    struct Place {
        std::size_t top = 0;
        std::size_t anchor = 0;
        std::size_t caret = 0;
        bool operator==(const Place&) const = default;
    };
    Place place() const;
    // Puts the view shown at the place, a position beyond its text at its end.
    void setPlace(const Place& place);
    // The place in `to` of a place in `from`, for a text laid out anew by a formatter, which
    // changes blanks alone: each position goes where as many bytes that are not blanks come
    // before it; a start, past the blanks that follow them.
    static Place placeInRelaidText(std::string_view from, std::string_view to, const Place& place);

private:
    void showInLargeTextView(std::string_view text, std::shared_ptr<const void> owner);

    CodeEditorView* codeView_;     // child
    LargeTextView* largeTextView_; // child
};

} // namespace Quorvel
