#pragma once

#include "Quorvel/CodeGenerators/RequestCodeGenerator.h"
#include "Quorvel/CodeGenerators/ResponseCodeGenerator.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/MessageViewerController.h"

#include <memory>
#include <variant>
#include <vector>

class QComboBox;

namespace Quorvel {

class CodeEditorView;
class CodeTextStack;
class KVObservation;
struct StyledText;

// Shows a request or a response turned into code by one of its generators: curl or Python
// Requests snippets, or the raw HTTP text with its own colours. Read-only. A text too large for
// the code view (a large body, or one on one long line) is shown uncoloured by a large text view.
class CodeViewController : public MessageViewerController {
    Q_OBJECT

public:
    struct Request {
        std::vector<std::shared_ptr<const RequestCodeGenerator>> generators;
    };
    struct Response {
        std::vector<std::shared_ptr<const ResponseCodeGenerator>> generators;
    };
    using MessageType = std::variant<Request, Response>;

    // The three configurations of the message panes.
    enum class ConvenienceViewType { commonRequestCode, onlyRequestHTTP, onlyResponseHTTP };
    static MessageType messageType(ConvenienceViewType type);

    explicit CodeViewController(MessageType messageType, QWidget* parent = nullptr);
    explicit CodeViewController(ConvenienceViewType type, QWidget* parent = nullptr);
    ~CodeViewController() override;

    void setFlowEditing(std::shared_ptr<const FlowEditing> editing) override;
    // The generator pop-up, when there are two generators or more.
    QWidget* optionView() override;

    QComboBox* languageSelectionButton() const { return languageSelectionButton_; }
    CodeEditorView* codeView() const { return codeView_; }
    CodeTextStack* textStack() const { return textStack_; }

    // Shows a styled text with the named colours of its style runs, in the code font.
    static void showStyledText(CodeEditorView* view, const StyledText& text);

protected:
    void displayContent() override;

private:
    void bodyObserved();
    void updateUI();
    void updateCode();
    std::size_t generatorCount() const;

    QComboBox* languageSelectionButton_; // child, or shown in the pane's header
    CodeEditorView* codeView_;           // child of textStack_
    CodeTextStack* textStack_;           // child
    MessageType messageType_;
    std::unique_ptr<KVObservation> bodyObservation_;
    std::unique_ptr<KVObservation> receivingObservation_;
};

} // namespace Quorvel
