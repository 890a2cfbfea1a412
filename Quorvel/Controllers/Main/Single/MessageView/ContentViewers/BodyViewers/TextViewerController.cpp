#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/TextViewerController.h"

#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/Code/CodeFormater.h"
#include "Quorvel/Controllers/Main/Single/MessageView/OverrideAlertView.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/CountText.h"
#include "Quorvel/Views/FilledBox.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/KVObservation.h"
#include "Quorvel/Util/PoolTasks.h"
#include "Quorvel/Views/CodeEditorView.h"
#include "Quorvel/Views/CodeTextStack.h"
#include "Quorvel/Views/LargeTextView.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>
#include <tuple>

namespace Quorvel {

namespace {

const char* const choiceProperty = "tolvanTextViewerFormatted";
const char* const choiceGenerationProperty = "tolvanTextViewerFormattedGeneration";

// Changing "autoFormatCode" forgets every message's choice: a choice counts only when it was made
// under the current generation. Main thread only.
qint64 autoFormatGeneration = 0;

} // namespace

TextViewerController::TextViewerController(QWidget* parent)
    : MessageViewerController(parent),
      codeView_(new CodeEditorView),
      textStack_(new CodeTextStack(codeView_)),
      findBar_(new FindBar(this)),
      formatButton_(new QPushButton(QStringLiteral("{}"))),
      selectionRangeText_(makeLabel(QString(), ControlSize::small)),
      overrideAlertView_(new OverrideAlertView(QStringLiteral("The body contains binary data that cannot be edited as text."),
                                               QStringLiteral("Reset Body to Empty Text"),
                                               [this] { overrideTextBody(); })),
      tabView_(nullptr),
    writeTimer_(new QTimer(this)) {
    searchPool_.setMaxThreadCount(1);
    writePool_.setMaxThreadCount(1);
    writeTimer_->setSingleShot(true);
    writeTimer_->setInterval(largeTextWriteDelayMs);
    connect(writeTimer_, &QTimer::timeout, this, [this] { writeLargeTextInBackground(); });
    formatButton_->setCheckable(true);
    formatButton_->setFlat(true);
    formatButton_->setFixedWidth(28);
    formatButton_->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 11));
    formatButton_->setFocusPolicy(Qt::NoFocus);
    connect(formatButton_, &QPushButton::clicked, this, [this] { toggleFormat(); });

    auto* bar = new FilledBox(Colors::codeBottombarBackground);
    bar->setFixedHeight(24);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(0, 0, 0, 0);
    barLayout->setSpacing(0);
    barLayout->addWidget(formatButton_);
    barLayout->addWidget(selectionRangeText_, 1);

    auto* textTabView = new QWidget;
    auto* layout = new QVBoxLayout(textTabView);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    findBar_->hide();
    layout->addWidget(findBar_);
    layout->addWidget(textStack_, 1);
    layout->addWidget(bar);
    // Not on the override bar: there is no text to search.
    findBar_->takeFindCommandsIn(textTabView, textStack_);

    tabView_ = new KeyedTabView<Tab>({{Tab::edit, textTabView}, {Tab::overrideAlert, overrideAlertView_}}, Tab::edit);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(tabView_);

    codeView_->setReadOnly(true);
    connect(codeView_, &CodeEditorView::userTextChanged, this, [this] { writeBack(); });
    connect(codeView_, &QsciScintilla::textChanged, this, [this] { searchedText_.reset(); });
    connect(codeView_, &QsciScintilla::selectionChanged, this, [this] { updateStatusText(); });
    connect(codeView_, &QsciScintilla::cursorPositionChanged, this, [this] { updateStatusText(); });
    connect(largeTextView(), &LargeTextView::selectionChanged, this, [this] { updateStatusText(); });
    connect(largeTextView(), &LargeTextView::textEdited, this, [this] {
        // A formatted text still on its way must not replace what is being typed, nor a search
        // of the text before the edit select what it found there.
        ++displayGeneration_;
        formatting_ = false;
        findBar_->reset();
        writeTimer_->start();
    });

    observeBody(true);
    receivingObservation_ = KVObservation::withTarget(this, {QStringLiteral("message.receivingBody")}, KVOption::none,
                                                      true, this, &TextViewerController::receivingChanged);
    Settings* settings = Settings::standard().get();
    autoFormatObservation_ = std::make_unique<KVObservation>(
        settings, QStringList{QStringLiteral("autoFormatCode")}, KVOption::none, true, [this](const KVChange&) {
            ++autoFormatGeneration;
            if (supported()) refresh();
        });
    highlightObservation_ = std::make_unique<KVObservation>(
        settings, QStringList{QStringLiteral("highlightCode")}, KVOption::none, true, [this](const KVChange&) {
            if (supported()) refresh();
        });
}

TextViewerController::~TextViewerController() {
    cancelFind();
    ++writeGeneration_;
    searchPool_.waitForDone();
    writePool_.waitForDone();
    if (bodyObservation_) bodyObservation_->invalidate();
    if (receivingObservation_) receivingObservation_->invalidate();
}

std::optional<CodeLanguage> TextViewerController::codeLanguage(const std::optional<std::string>& mime) {
    if (!mime) return std::nullopt;
    const std::string type = FlowText::asciiLowercase(*mime);
    static const std::pair<const char*, CodeLanguage> table[] = {
        {"application/x-javascript", CodeLanguage::js}, {"application/javascript", CodeLanguage::js},
        {"application/ecmascript", CodeLanguage::js},   {"text/javascript", CodeLanguage::js},
        {"text/ecmascript", CodeLanguage::js},          {"application/json", CodeLanguage::js},
        {"text/json", CodeLanguage::js},                {"text/html", CodeLanguage::markup},
        {"application/xhtml+xml", CodeLanguage::markup}, {"application/xml", CodeLanguage::markup},
        {"text/xml", CodeLanguage::markup},             {"image/svg+xml", CodeLanguage::markup},
        {"text/css", CodeLanguage::css},
    };
    for (const auto& [name, language] : table) {
        if (type == name) return language;
    }
    return std::nullopt;
}

QString TextViewerController::syntaxName(std::optional<CodeLanguage> language) {
    if (!language) return {};
    switch (*language) {
    case CodeLanguage::js: return QStringLiteral("Javascript");
    case CodeLanguage::css: return QStringLiteral("CSS");
    case CodeLanguage::markup: return QStringLiteral("HTML");
    }
    return {};
}

std::optional<bool> TextViewerController::formattedChoice(const FlowHttpMessage& message) {
    const QVariant choice = message.property(choiceProperty);
    if (!choice.isValid() || message.property(choiceGenerationProperty).toLongLong() != autoFormatGeneration)
        return std::nullopt;
    return choice.toBool();
}

void TextViewerController::setFormattedChoice(FlowHttpMessage& message, bool formatted) {
    message.setProperty(choiceProperty, formatted);
    message.setProperty(choiceGenerationProperty, autoFormatGeneration);
}

void TextViewerController::observeBody(bool initial) {
    bodyObservation_ = KVObservation::withTarget(this, {QStringLiteral("message.body")},
                                                 initial ? KVOptions(KVOption::Initial) : KVOptions(KVOption::none),
                                                 false, this, &TextViewerController::bodyChangeObserved);
}

void TextViewerController::bodyChangeObserved() {
    if (!isShownBodyReplaced()) return;
    updateSupport();
    if (supported()) {
        refresh();
    } else if (!message()) {
        // Nothing to show: the text shown goes, as its flow may have been deleted.
        ++displayGeneration_;
        formatting_ = false;
        showText({}, nullptr);
    }
}

void TextViewerController::setFlowEditing(std::shared_ptr<const FlowEditing> editing) {
    writePendingEdit();
    MessageViewerController::setFlowEditing(std::move(editing));
    updateSupport();
    if (supported()) refresh();
}

void TextViewerController::updateSupport() {
    const auto& shown = message();
    const auto body = shown ? shown->body() : nullptr;
    const bool editing = isEditingMessage();
    codeView_->setReadOnly(!editing);
    largeTextView()->setEditable(editing);
    if (editing) {
        tabView_->setVisibleKey(body && !body->string() ? Tab::overrideAlert : Tab::edit);
        setSupported(true);
        return;
    }
    tabView_->setVisibleKey(Tab::edit);
    setSupported(body && body->string() && !body->string()->empty());
}

void TextViewerController::refresh() {
    ++displayGeneration_;
    formatting_ = false;
    setNeedsDisplay();
}

void TextViewerController::displayContent() {
    updateUI();
}

void TextViewerController::updateUI() {
    const std::shared_ptr<FlowHttpMessage> shown = message();
    if (!shown) return;
    const std::uint64_t generation = ++displayGeneration_;
    formatting_ = false;
    const auto language = codeLanguage(shown->mime());
    const bool highlight = Settings::standard()->value(DefaultsKeys::highlightCode);
    codeView_->setSyntaxName(highlight ? syntaxName(language) : QString());

    const std::shared_ptr<FlowHttpMessageBody> body = shown->body();
    const std::string_view text = body && body->string() ? *body->string() : std::string_view();
    const bool formatted = formattedChoice(*shown).value_or(Settings::standard()->value(DefaultsKeys::autoFormatCode));
    // A body still arriving is not whole: formatted, it would be formatted anew as each piece comes.
    const bool receiving = shown->arrivingBody() && !isEditingMessage();
    const bool formattable = !receiving && language && text.size() <= CodeFormater::maximumFormattedLength;

    formatButton_->setChecked(formatted);
    formatButton_->setEnabled(formattable);
    if (receiving) {
        growingMessage_ = shown;
        showGrowingText(text, body);
        updateStatusText();
        return;
    }
    // The whole of a text shown growing begins with what was shown: the reader keeps their place.
    std::optional<CodeTextStack::Place> place;
    if (growingMessage_.lock() == shown && isShowingLargeText() && text.starts_with(largeTextView()->text()))
        place = textStack_->place();
    growingMessage_.reset();
    showText(text, body);
    if (place) textStack_->setPlace(*place);
    updateStatusText();
    if (!formatted || !formattable || text.empty()) return;

    // The raw text shows until the formatted one comes; a newer display drops it.
    formatting_ = true;
    QPointer<TextViewerController> weak(this);
    CodeFormater::shared().formatAsync(std::string(text), *language,
                                       [weak, generation, shown, body](std::optional<std::string> result) {
        TextViewerController* self = weak.data();
        if (!self || self->displayGeneration_ != generation) return;
        self->formatting_ = false;
        if (self->message() != shown || shown->body() != body) return;
        if (!result || !self->formatButton_->isChecked()) return;
        const auto formattedText = std::make_shared<const std::string>(std::move(*result));
        // The raw text shown meanwhile may have been scrolled or selected in (a body that ended
        // keeps the place it had while it grew): the same content stays in view and selected.
        const CodeTextStack::Place place = self->textStack_->place();
        self->showText(*formattedText, formattedText);
        if (place != CodeTextStack::Place{} && body->string())
            self->textStack_->setPlace(CodeTextStack::placeInRelaidText(*body->string(), *formattedText, place));
        self->updateStatusText();
    });
}

LargeTextView* TextViewerController::largeTextView() const {
    return textStack_->largeTextView();
}

bool TextViewerController::isShowingLargeText() const {
    return textStack_->isShowingLargeText();
}

void TextViewerController::showText(std::string_view text, std::shared_ptr<const void> owner) {
    cancelFind();
    searchedText_.reset();
    findBar_->reset();
    // A text too large for the code view is edited in the large text view too: the code view
    // would lay its long line out whole, seconds for megabytes, on showing and on every keystroke.
    if (textStack_->showInLargeTextViewIfNeeded(text, std::move(owner))) {
        largeTextView()->setEditable(isEditingMessage());
        return;
    }
    codeView_->setUtf8Text(text);
}

void TextViewerController::showGrowingText(std::string_view text, std::shared_ptr<const void> owner) {
    searchedText_.reset();
    // Grown in place, the text keeps what the find bar found in it.
    if (textStack_->showGrowingText(text, std::move(owner))) return;
    cancelFind();
    findBar_->reset();
}

void TextViewerController::receivingChanged() {
    // The end of the body shows it as any other, in the code view when it fits.
    if (supported()) refresh();
}

void TextViewerController::toggleFormat() {
    const auto& shown = message();
    if (!shown) return;
    setFormattedChoice(*shown, formatButton_->isChecked());
    refresh();
}

void TextViewerController::overrideTextBody() {
    const std::shared_ptr<FlowHttpMessage> shown = message();
    if (!shown) return;
    if (auto copy = shown->replaceBody(BodyContent::data({}))) storeInFlow(shown, copy);
}

void TextViewerController::setMessage(std::shared_ptr<FlowHttpMessage> shown) {
    writePendingEdit();
    MessageViewerController::setMessage(std::move(shown));
}

bool TextViewerController::validateEditing() {
    writePendingEdit();
    return true;
}

bool TextViewerController::hasPendingEdit() const {
    return writeTimer_->isActive() || writeInFlight_;
}

void TextViewerController::writePendingEdit() {
    // A body being made on the write thread is dropped: the one written now is as new.
    if (hasPendingEdit()) writeBack();
}

void TextViewerController::writeLargeTextInBackground() {
    const std::shared_ptr<FlowHttpMessage> shown = message();
    if (!shown || !isEditingMessage() || !isShowingLargeText()) return;
    // The view never changes bytes another holds: the text stays as it is while its body is made.
    std::shared_ptr<const void> owner = largeTextView()->textOwner();
    const std::string_view text = largeTextView()->text();
    const std::uint64_t generation = ++writeGeneration_;
    writeInFlight_ = true;
    QPointer<TextViewerController> weak(this);
    // The message is held weakly here: it must go on the main thread, where it lives.
    std::weak_ptr<FlowHttpMessage> written = shown;
    startOnPool(writePool_, [weak, generation, written, owner, text, mime = shown->mime(), encoding = shown->charsetEncoding()] {
        // A string never needs another content type: the body changes in place (replaceBody).
        std::shared_ptr<FlowHttpMessageBody> body =
            FlowHttpMessageBody::initWithContent(BodyContent::string(std::string(text)), mime, encoding);
        QMetaObject::invokeMethod(QCoreApplication::instance(), [weak, generation, written, body]() mutable {
            const std::shared_ptr<FlowHttpMessage> shown = written.lock();
            if (!weak || weak->writeGeneration_ != generation) return;
            weak->writeInFlight_ = false;
            if (!body || !shown || weak->message() != shown || !weak->isEditingMessage()) return;
            weak->storeWrittenBody(shown, [&] {
                shown->setBody(std::move(body));
                return std::shared_ptr<FlowHttpMessage>();
            });
        });
    });
}

void TextViewerController::hideEvent(QHideEvent* event) {
    writePendingEdit();
    MessageViewerController::hideEvent(event);
}

void TextViewerController::writeBack() {
    writeTimer_->stop();
    ++writeGeneration_;
    writeInFlight_ = false;
    const std::shared_ptr<FlowHttpMessage> shown = message();
    if (!shown || !isEditingMessage()) return;
    // The large text view's bytes are taken as they are: only what the user typed changed.
    std::string text = isShowingLargeText() ? std::string(largeTextView()->text()) : codeView_->utf8Text();
    storeWrittenBody(shown, [&] { return shown->replaceBody(BodyContent::string(std::move(text))); });
}

void TextViewerController::storeWrittenBody(const std::shared_ptr<FlowHttpMessage>& shown,
                                            const std::function<std::shared_ptr<FlowHttpMessage>()>& write) {
    // The write must not reload the editor.
    bodyObservation_.reset();
    ++displayGeneration_; // a formatted text still on its way must not replace what was typed
    formatting_ = false;
    std::shared_ptr<const FlowHttpMessageBody> previous = shown->body();
    if (auto copy = write()) storeInFlow(shown, copy);
    setFormattedChoice(*shown, false);
    formatButton_->setChecked(false);
    observeBody(false);
    // The body replaced may hold a JSON reading of megabytes, whose freeing alone held the window
    // a tenth of a second: when this is the last hold on it, it goes on another thread.
    if (previous && previous->size() > static_cast<std::int64_t>(LargeTextView::largestTextForCodeView))
        startOnPool(*QThreadPool::globalInstance(), [previous = std::move(previous)]() mutable { previous.reset(); });
}

void TextViewerController::updateStatusText() {
    qint64 startLine = 0;
    qint64 startColumn = 0;
    qint64 endLine = 0;
    qint64 length = 0;
    if (isShowingLargeText()) {
        const auto [start, end] = largeTextView()->selectionPositions();
        std::tie(startLine, startColumn) = largeTextView()->lineAndColumn(start);
        endLine = static_cast<qint64>(largeTextView()->lineOf(end));
        length = static_cast<qint64>(largeTextView()->characterCount(start, end));
    } else {
        const auto [start, end] = codeView_->selectionPositions();
        std::tie(startLine, startColumn) = codeView_->lineAndColumn(start);
        if (start != end) {
            endLine = codeView_->lineAndColumn(end).first;
            length = codeView_->characterCount(start, end);
        }
    }
    if (length == 0) {
        selectionRangeText_->setText(QStringLiteral("Line %1, Column %2").arg(startLine + 1).arg(startColumn + 1));
        return;
    }
    const qint64 lines = endLine - startLine + 1;
    QString text;
    if (lines > 1) text = QStringLiteral("%1 lines, ").arg(countText(lines));
    text += QStringLiteral("%1 %2 selected")
                .arg(countText(length), length < 2 ? QStringLiteral("character") : QStringLiteral("characters"));
    selectionRangeText_->setText(text);
}

qsizetype TextViewerController::stringLength() {
    if (isShowingLargeText()) return static_cast<qsizetype>(largeTextView()->utf16Offset(largeTextView()->text().size()));
    return codeView_->utf16Offset(codeView_->byteLength());
}

QString TextViewerController::stringAtIndex(qsizetype, FindRange* effectiveRange, bool* endsWithSearchBoundary) {
    if (!searchedText_) {
        if (isShowingLargeText()) {
            const std::string_view text = largeTextView()->text();
            searchedText_ = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        } else {
            searchedText_ = QString::fromUtf8(codeView_->utf8Text());
        }
    }
    if (effectiveRange) *effectiveRange = FindRange{0, searchedText_->size()};
    if (endsWithSearchBoundary) *endsWithSearchBoundary = true;
    return *searchedText_;
}

FindRange TextViewerController::firstSelectedRange() {
    if (isShowingLargeText()) {
        const auto [start, end] = largeTextView()->selectionPositions();
        const auto location = static_cast<qsizetype>(largeTextView()->utf16Offset(start));
        return FindRange{location, static_cast<qsizetype>(largeTextView()->utf16Offset(end)) - location};
    }
    const auto [start, end] = codeView_->selectionPositions();
    const int location = codeView_->utf16Offset(start);
    return FindRange{location, codeView_->utf16Offset(end) - location};
}

void TextViewerController::scrollRangeToVisible(FindRange range) {
    if (isShowingLargeText()) {
        largeTextView()->setSelection(largeTextView()->positionAtUtf16Offset(static_cast<std::size_t>(range.location)),
                                     largeTextView()->positionAtUtf16Offset(static_cast<std::size_t>(range.end())));
        return;
    }
    const int from = codeView_->positionAtUtf16Offset(static_cast<int>(range.location));
    const int to = codeView_->positionAtUtf16Offset(static_cast<int>(range.end()));
    codeView_->selectPositions(from, to);
}

} // namespace Quorvel

namespace Quorvel {

namespace {

// Searched at once, on the main thread, before a search goes on on its own thread: a few
// milliseconds' worth.
constexpr std::size_t searchedAtOnce = 4 * 1024 * 1024;

} // namespace

bool TextViewerController::startFind(const FindRequest& request, std::function<void(std::optional<FindRange>)> done) {
    if (!isShowingLargeText()) return false;
    cancelFind();
    LargeTextView* view = largeTextView();
    const std::string_view text = view->text();
    const auto [selectionStart, selectionEnd] = view->selectionPositions();
    // The stretches searched in turn, as LargeTextView::find takes them; wrapping searches the
    // whole text again, as the bar does for the other views.
    struct Stretch {
        std::size_t from;
        std::size_t to;
    };
    std::vector<Stretch> stretches;
    if (request.forward) stretches.push_back({selectionEnd, text.size()});
    else stretches.push_back({0, selectionStart});
    if (request.wrap) stretches.push_back({0, text.size()});
    const auto show = [this, done](std::optional<LargeTextView::Match> match) {
        if (match) largeTextView()->setSelection(match->begin, match->end);
        done(match ? std::optional(FindRange{static_cast<qsizetype>(match->begin),
                                             static_cast<qsizetype>(match->end - match->begin)})
                   : std::nullopt);
    };
    // The nearest megabytes at once.
    for (std::size_t budget = searchedAtOnce; !stretches.empty() && budget > 0;) {
        Stretch& stretch = stretches.front();
        const std::size_t length = stretch.to - std::min(stretch.from, stretch.to);
        std::optional<LargeTextView::Match> match;
        if (length <= budget) {
            match = LargeTextView::find(text, request.needle, request.cs, stretch.from, stretch.to, request.forward);
            stretches.erase(stretches.begin());
            budget -= length;
        } else if (request.forward) {
            match = LargeTextView::find(text, request.needle, request.cs, stretch.from, stretch.from + budget, true);
            stretch.from += budget;
            budget = 0;
        } else {
            match = LargeTextView::find(text, request.needle, request.cs, stretch.to - budget, stretch.to, false);
            // A match beginning before the bytes searched may end within them.
            stretch.to = std::min(stretch.to, stretch.to - budget + LargeTextView::longestMatch(request.needle));
            budget = 0;
        }
        if (match) {
            show(match);
            return true;
        }
    }
    if (stretches.empty()) {
        show(std::nullopt);
        return true;
    }
    // The rest on the search thread; the text stays alive with its owner, and an edit meanwhile
    // works on a copy.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    searchCancelled_ = cancelled;
    QPointer<TextViewerController> weak(this);
    startOnPool(searchPool_, [weak, cancelled, text, owner = view->textOwner(), stretches, request, show] {
        std::optional<LargeTextView::Match> match;
        for (const Stretch& stretch : stretches) {
            match = LargeTextView::find(text, request.needle, request.cs, stretch.from, stretch.to, request.forward,
                                        cancelled.get());
            if (match || *cancelled) break;
        }
        if (*cancelled) return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [weak, cancelled, match, show] {
            if (!weak || *cancelled || weak->searchCancelled_ != cancelled) return;
            weak->searchCancelled_.reset();
            show(match);
        });
    });
    return true;
}

void TextViewerController::cancelFind() {
    if (searchCancelled_) *searchCancelled_ = true;
    searchCancelled_.reset();
}

} // namespace Quorvel
