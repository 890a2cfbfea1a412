#pragma once

#include "Quorvel/CodeGenerators/CodeLanguage.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"
#include "Quorvel/Controllers/Main/Single/FlowEditingValidation.h"
#include "Quorvel/Views/FindBar.h"
#include "Quorvel/Views/KeyedTabView.h"

#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class QLabel;
class QPushButton;

namespace Quorvel {

class CodeEditorView;
class CodeTextStack;
class KVObservation;
class LargeTextView;
class OverrideAlertView;

// The text viewer of the Body tab: the body's decoded text in a code view, coloured by the
// syntax its MIME type implies, raw or formatted by the shared formatter, editable while the
// flow's editing state allows edits of the shown message. Every edit is written back at once. A
// find bar above the text searches it, reached by the find commands while the focus is in the text.
// A text too large for the code view (a long line, or megabytes) is shown uncoloured by a large
// text view instead, and edited there; so is a body still arriving, which grows there in place.
// Edits of the large text view are written back once typing pauses, the new body made on a
// thread of its own, and at the latest (at once) before the flow is sent or continued, before
// another message is shown and when the viewer is hidden: writing a body of megabytes on each
// keystroke made every viewer of the body read it anew.
class TextViewerController : public MessageViewerController, public FindBarClient, public FlowEditingValidation {
    Q_OBJECT

public:
    enum class Tab { edit, overrideAlert };

    explicit TextViewerController(QWidget* parent = nullptr);
    ~TextViewerController() override;

    void setFlowEditing(std::shared_ptr<const FlowEditing> editing) override;
    void setMessage(std::shared_ptr<FlowHttpMessage> message) override;
    // Writes back an edit of the large text view not yet written; never refuses.
    bool validateEditing() override;
    // Whether an edit of the large text view waits to be written back.
    bool hasPendingEdit() const;

    // How long typing in the large text view pauses before its text is written back.
    static constexpr int largeTextWriteDelayMs = 400;

    // The code language of a MIME type (compared lower-cased); none for other types.
    static std::optional<CodeLanguage> codeLanguage(const std::optional<std::string>& mime);
    // The code view's syntax name of a language ("" for none).
    static QString syntaxName(std::optional<CodeLanguage> language);

    // The message's remembered choice (true: formatted), none before the user chose; a choice
    // made before the last change of "autoFormatCode" no longer counts.
    static std::optional<bool> formattedChoice(const FlowHttpMessage& message);
    static void setFormattedChoice(FlowHttpMessage& message, bool formatted);

    Tab visibleTab() const { return tabView_->visibleKey(); }
    CodeEditorView* codeView() const { return codeView_; }
    LargeTextView* largeTextView() const;
    bool isShowingLargeText() const;
    QPushButton* formatButton() const { return formatButton_; }
    QLabel* statusLabel() const { return selectionRangeText_; }
    OverrideAlertView* overrideAlertView() const { return overrideAlertView_; }
    // Whether a formatted text is still awaited for the shown message.
    bool isFormatting() const { return formatting_; }
    FindBar* findBar() const { return findBar_; }

    // Find bar client: the text shown, whole; a match becomes the text's selection.
    qsizetype stringLength() override;
    QString stringAtIndex(qsizetype index, FindRange* effectiveRange, bool* endsWithSearchBoundary) override;
    FindRange firstSelectedRange() override;
    void scrollRangeToVisible(FindRange range) override;
    // The large text view is searched in its bytes, on a thread of the viewer's own once a search
    // goes past the first megabytes; matches are reported as byte positions.
    bool startFind(const FindRequest& request, std::function<void(std::optional<FindRange>)> done) override;
    void cancelFind() override;

protected:
    void displayContent() override;
    void hideEvent(QHideEvent* event) override;

private:
    void observeBody(bool initial);
    void bodyChangeObserved();
    void updateSupport();
    void refresh();
    void updateUI();
    void toggleFormat();
    void overrideTextBody();
    void writeBack();
    void writePendingEdit();
    void writeLargeTextInBackground();
    // Writes a body through `write`, which answers the message's copy when the write made one.
    void storeWrittenBody(const std::shared_ptr<FlowHttpMessage>& shown,
                          const std::function<std::shared_ptr<FlowHttpMessage>()>& write);
    void showText(std::string_view text, std::shared_ptr<const void> owner);
    // A body still arriving: in the large text view, grown in place as more comes.
    void showGrowingText(std::string_view text, std::shared_ptr<const void> owner);
    void receivingChanged();
    void updateStatusText();

    CodeEditorView* codeView_;              // child
    CodeTextStack* textStack_;              // child: holds the code view
    FindBar* findBar_;                      // child
    QPushButton* formatButton_;             // child
    QLabel* selectionRangeText_;            // child
    OverrideAlertView* overrideAlertView_;  // child
    KeyedTabView<Tab>* tabView_;            // child
    std::unique_ptr<KVObservation> bodyObservation_;
    std::unique_ptr<KVObservation> receivingObservation_;
    std::unique_ptr<KVObservation> autoFormatObservation_;
    std::unique_ptr<KVObservation> highlightObservation_;
    // Bumped by every display, so that a formatted text for an older one is dropped.
    std::uint64_t displayGeneration_ = 0;
    bool formatting_ = false;
    // The message whose body was shown growing last: when it ends, the reader stays where they were.
    std::weak_ptr<const FlowHttpMessage> growingMessage_;
    // The text as the find bar searches it, made on the first search after each change.
    std::optional<QString> searchedText_;
    // The search of the large text view going on, if any: set to stop it.
    std::shared_ptr<std::atomic<bool>> searchCancelled_;
    QThreadPool searchPool_;
    QTimer* writeTimer_; // child
    // The body of the large text view's text is made on a thread of its own; a write made or
    // dropped meanwhile bumps the generation, and the body made for an older one is dropped.
    QThreadPool writePool_;
    std::uint64_t writeGeneration_ = 0;
    bool writeInFlight_ = false;
};

} // namespace Quorvel
