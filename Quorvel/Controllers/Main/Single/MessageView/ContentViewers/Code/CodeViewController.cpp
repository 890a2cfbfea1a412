/*
 * Shows text generated from the shown HTTP message, such as a curl command, read-only in a code
 * view or, when large or still arriving, in the large text view. Changes of the body, of its
 * arrival and of the editing state lead to updateUI(), which decides whether the message is
 * supported, empties views that are not shown and asks for a display. That display, like a new
 * choice in the combo box, ends in updateCode(), which runs the chosen generator and hands its
 * result to the fitting view. Generators are found by title, the only link between the combo box
 * and messageType_.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/Code/CodeViewController.h"

#include "Quorvel/CodeGenerators/CurlCodeGenerator.h"
#include "Quorvel/CodeGenerators/GeneratedCode.h"
#include "Quorvel/CodeGenerators/HTTPCodeGenerator.h"
#include "Quorvel/CodeGenerators/PythonRequestsGenerator.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/KVObservation.h"
#include "Quorvel/Views/CodeEditorView.h"
#include "Quorvel/Views/CodeTextStack.h"

#include <QComboBox>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

// Scintilla style numbers for the code styles (0 is the default style).
int styleNumber(CodeStyle style) {
    // The offset keeps 0 free: an enum value of 2 becomes style 3. Defining the styles and
    // applying them both go through here, so the numbers agree.
    return 1 + static_cast<int>(style);
}

QColor styleColor(CodeStyle style, const QPalette& palette) {
    switch (style) {
    case CodeStyle::plain: return color(Colors::codePlain);
    case CodeStyle::comment: return color(Colors::codeComment);
    case CodeStyle::target: return color(Colors::codeString);
    case CodeStyle::version: return secondaryLabelColor(palette);
    case CodeStyle::fieldName: return color(Colors::codeAttribute);
    case CodeStyle::fieldValue: return color(Colors::codeVariable);
    }
    // Reached only for a value outside the enum. With no default case above, compilers can warn
    // when a new style is left out.
    return color(Colors::codePlain);
}

} // namespace

// The order of the generators is the order of the combo box, and the first one is selected at the
// start.
CodeViewController::MessageType CodeViewController::messageType(ConvenienceViewType type) {
    switch (type) {
    case ConvenienceViewType::commonRequestCode:
        return Request{{std::make_shared<CurlCodeGenerator>(), std::make_shared<PythonRequestsGenerator>()}};
    case ConvenienceViewType::onlyRequestHTTP: return Request{{std::make_shared<HTTPCodeGenerator>()}};
    case ConvenienceViewType::onlyResponseHTTP: return Response{{std::make_shared<HTTPCodeGenerator>()}};
    }
    // Without generators the combo box stays empty, its index is -1, and updateCode() returns
    // before generating.
    return Request{};
}

CodeViewController::CodeViewController(ConvenienceViewType type, QWidget* parent)
    : CodeViewController(messageType(type), parent) {}

CodeViewController::CodeViewController(MessageType messageType, QWidget* parent)
    : MessageViewerController(parent),
      languageSelectionButton_(new QComboBox(this)),
      codeView_(new CodeEditorView),
      textStack_(new CodeTextStack(codeView_)),
      messageType_(std::move(messageType)) {
    setControlSize(languageSelectionButton_, ControlSize::small);
    languageSelectionButton_->setFont(Fonts::systemFont(ControlSize::small));
    languageSelectionButton_->setFrame(false);
    // Filled before the signal is connected: adding the first item moves the index from -1 to 0,
    // which would otherwise call updateCode() on a half-built viewer.
    std::visit([this](const auto& type) {
        for (const auto& generator : type.generators)
            languageSelectionButton_->addItem(QString::fromStdString(generator->title()));
    }, messageType_);
    // Kept out of the layout below; optionView() hands it out when there is a choice to make.
    languageSelectionButton_->setVisible(false);
    connect(languageSelectionButton_, &QComboBox::currentIndexChanged, this, [this] { updateCode(); });

    codeView_->setReadOnly(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textStack_);

    bodyObservation_ = KVObservation::withTarget(this, {QStringLiteral("message.body")}, KVOption::Initial, false, this,
                                                 &CodeViewController::bodyObserved);
    // The end of a body that arrived shows it coloured, as any other.
    receivingObservation_ = KVObservation::withTarget(this, {QStringLiteral("message.receivingBody")}, KVOption::none,
                                                      true, this, &CodeViewController::updateUI);
}

CodeViewController::~CodeViewController() {
    // The observations call methods of this object, so they end before its members go.
    if (bodyObservation_) bodyObservation_->invalidate();
    if (receivingObservation_) receivingObservation_->invalidate();
}

std::size_t CodeViewController::generatorCount() const {
    return std::visit([](const auto& type) { return type.generators.size(); }, messageType_);
}

QWidget* CodeViewController::optionView() {
    // A single generator leaves nothing to choose, yet the hidden box still holds its title for
    // updateCode().
    return generatorCount() >= 2 ? languageSelectionButton_ : nullptr;
}

void CodeViewController::setFlowEditing(std::shared_ptr<const FlowEditing> editing) {
    MessageViewerController::setFlowEditing(std::move(editing));
    // Support depends on the editing state, so it is worked out anew after the base class has
    // taken the new one.
    updateUI();
}

void CodeViewController::bodyObserved() {
    if (isShownBodyReplaced(true)) updateUI();
}

void CodeViewController::updateUI() {
    const auto& shown = message();
    const FlowEditing* editing = flowEditing().get();
    const bool atResponseBreakpoint = editing && std::holds_alternative<FlowEditing::BreakOnResponse>(editing->type());
    bool isSupported = false;
    if (shown && shown->body()) {
        if (std::holds_alternative<Request>(messageType_)) {
            // With an editing state set, request code is offered only at a response breakpoint.
            // Response code is the other way round: it is withheld just there, and shown in other
            // states.
            isSupported = dynamic_cast<FlowHttpRequest*>(shown.get()) && (!editing || atResponseBreakpoint);
        } else {
            isSupported = dynamic_cast<FlowHttpResponse*>(shown.get()) && !atResponseBreakpoint;
        }
    }
    setSupported(isSupported);
    // Code not shown now goes at once: it may copy the body of a flow deleted meanwhile.
    if (!isSupported || !isVisible()) {
        textStack_->showInLargeTextViewIfNeeded({}, nullptr);
        codeView_->setUtf8Text({});
    }
    if (isSupported) setNeedsDisplay();
}

void CodeViewController::displayContent() {
    updateCode();
}

void CodeViewController::updateCode() {
    if (!supported()) return;
    // Nothing is generated for a hidden viewer; the work is left to its next display.
    if (!isVisible()) {
        setNeedsDisplay();
        return;
    }
    const auto& shown = message();
    const int index = languageSelectionButton_->currentIndex();
    if (!shown || index < 0) return;
    const std::string title = languageSelectionButton_->itemText(index).toStdString();
    std::optional<GeneratorResult> result;
    if (const auto* request = std::get_if<Request>(&messageType_)) {
        const auto* requestMessage = dynamic_cast<const FlowHttpRequest*>(shown.get());
        // The first generator with the chosen title wins, so titles within one viewer must differ.
        // A message of the other kind fails the cast and yields no result.
        for (const auto& generator : request->generators) {
            if (requestMessage && generator->title() == title) {
                result = generator->generate(*requestMessage);
                break;
            }
        }
    } else if (const auto* response = std::get_if<Response>(&messageType_)) {
        const auto* responseMessage = dynamic_cast<const FlowHttpResponse*>(shown.get());
        for (const auto& generator : response->generators) {
            if (responseMessage && generator->title() == title) {
                result = generator->generate(*responseMessage);
                break;
            }
        }
    }
    if (!result) return;
    // The texts given to textStack_ are views into this result, so it is passed along as their
    // owner and must not be a local that ends with the method.
    const auto generated = std::make_shared<const GeneratorResult>(std::move(*result));
    // A body still arriving grows in the large text view, uncoloured, in place as more comes.
    if (shown->arrivingBody()) {
        const auto* plain = std::get_if<GeneratedCode::Plain>(&generated->code.value);
        const auto* attributed = std::get_if<GeneratedCode::Attributed>(&generated->code.value);
        const std::string_view text = plain ? std::string_view(plain->text)
                                      : attributed ? std::string_view(attributed->attributedString.text)
                                                   : std::string_view();
        textStack_->showGrowingText(text, generated);
        return;
    }
    // Emptied first, because the early returns below leave the text to the large text view, and
    // the code view would keep its old copy.
    codeView_->setUtf8Text({});
    if (const auto* plain = std::get_if<GeneratedCode::Plain>(&generated->code.value)) {
        if (textStack_->showInLargeTextViewIfNeeded(plain->text, generated)) return;
        codeView_->setSyntaxName(QString::fromStdString(plain->language));
        codeView_->setUtf8Text(plain->text);
    } else if (const auto* attributed = std::get_if<GeneratedCode::Attributed>(&generated->code.value)) {
        if (textStack_->showInLargeTextViewIfNeeded(attributed->attributedString.text, generated)) return;
        // The generator has already chosen the styles, and showStyledText() applies them run by
        // run.
        codeView_->setSyntaxName(QString());
        showStyledText(codeView_, attributed->attributedString);
    }
}

void CodeViewController::showStyledText(CodeEditorView* view, const StyledText& text) {
    // The text goes in first, since styling applies to characters already in the document.
    view->setUtf8Text(text.text);
    const QPalette palette = view->palette();
    // The code font as the view's default style carries it.
    const long defaultSize = view->SendScintilla(QsciScintillaBase::SCI_STYLEGETSIZEFRACTIONAL,
                                                 static_cast<unsigned long>(QsciScintillaBase::STYLE_DEFAULT));
    // A new CodeStyle must be added to this list as well as to styleColor(), or its runs use a
    // style never set up here.
    for (CodeStyle style : {CodeStyle::plain, CodeStyle::comment, CodeStyle::target, CodeStyle::version,
                            CodeStyle::fieldName, CodeStyle::fieldValue}) {
        const auto number = static_cast<unsigned long>(styleNumber(style));
        view->SendScintilla(QsciScintillaBase::SCI_STYLESETFORE, number, styleColor(style, palette));
        view->SendScintilla(QsciScintillaBase::SCI_STYLESETBACK, number, color(Colors::codeBackground));
        view->SendScintilla(QsciScintillaBase::SCI_STYLESETFONT, number, codeFont().family().toUtf8().constData());
        view->SendScintilla(QsciScintillaBase::SCI_STYLESETSIZEFRACTIONAL, number, defaultSize);
    }
    for (const auto& run : text.runs) {
        // Scintilla counts positions in bytes of the UTF-8 text, not in characters: a run with
        // start 4 and length 2 covers bytes 4 and 5, which may be one accented letter. Each run
        // sets its own start, so gaps between runs do not shift later ones.
        view->SendScintilla(QsciScintillaBase::SCI_STARTSTYLING, static_cast<unsigned long>(run.start));
        view->SendScintilla(QsciScintillaBase::SCI_SETSTYLING, static_cast<unsigned long>(run.length),
                            static_cast<long>(styleNumber(run.style)));
    }
}

} // namespace Quorvel
