/*
 * Shows name and value pairs in one editor, taken from a URL query, a form body or the headers
 * depending on the form type. Changes of the message come in through an observation and
 * itemsChanged, which settles whether the viewer is supported before loading rows. Edits go the
 * other way through itemsValueChanged, which builds a changed copy of the message, or new query
 * items for the flow, and suspends the observation meanwhile. For a body that is not a form,
 * editing shows an alert page instead, from which overrideForm starts an empty form.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/FormViewerController.h"

#include "Quorvel/Controllers/Main/Single/MessageView/OverrideAlertView.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Util/KVObservation.h"

#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace Quorvel {

namespace {

using QueryItems = std::vector<std::shared_ptr<const CoreTolvan::FlowURL::QueryItem>>;

const char* const formMime = "application/x-www-form-urlencoded";

QString titleOfNames(FormViewerController::FormType type) {
    return type == FormViewerController::FormType::headers ? QStringLiteral("Header Name") : QStringLiteral("Parameter");
}

QString newNamePlaceholder(FormViewerController::FormType type) {
    return type == FormViewerController::FormType::headers ? QStringLiteral("New Header")
                                                           : QStringLiteral("New Parameter");
}

// The editor has no notion of a missing value, so an item without one shows as an empty text.
std::vector<NameValueItem> itemsOf(const QueryItems& items) {
    std::vector<NameValueItem> rows;
    rows.reserve(items.size());
    for (const auto& item : items)
        rows.push_back({QString::fromStdString(item->name()), QString::fromStdString(item->value().value_or(""))});
    return rows;
}

QueryItems queryItemsOf(const std::vector<NameValueItem>& rows) {
    QueryItems items;
    items.reserve(rows.size());
    for (const auto& row : rows)
        items.push_back(std::make_shared<CoreTolvan::FlowURL::QueryItem>(row.name.toStdString(), row.value.toStdString()));
    return items;
}

// The rows as header items. A row the user left alone shows an item of the message, whose
// value may hold bytes that are not UTF-8 and show as U+FFFD: it goes on with those bytes, not
// with the text shown. Only a row the user typed into takes its text.
CoreTolvan::HttpHeaderCollection headersOf(const std::vector<NameValueItem>& rows,
                                           const CoreTolvan::HttpHeaderCollection& shown) {
    // One slot for each header of the message, in the same order, so that a slot's index is also
    // the index of the original item.
    std::vector<std::optional<NameValueItem>> unmatched;
    unmatched.reserve(shown.items.size());
    for (const auto& item : shown.items)
        unmatched.push_back(NameValueItem{QString::fromStdString(item.field), QString::fromStdString(item.value)});
    CoreTolvan::HttpHeaderCollection headers;
    headers.items.reserve(rows.size());
    for (const auto& row : rows) {
        const auto match = std::find(unmatched.begin(), unmatched.end(), row);
        if (match == unmatched.end()) {
            headers.items.push_back({row.name.toStdString(), row.value.toStdString()});
            continue;
        }
        // Uses the slot up, since an empty optional equals no row. Of two identical headers the
        // first row takes the first original and the second row the other one.
        match->reset();
        headers.items.push_back(shown.items[static_cast<std::size_t>(match - unmatched.begin())]);
    }
    return headers;
}

// RFC 9110 token characters.
bool isTokenCharacter(QChar c) {
    if (c.unicode() > 0x7e || c.unicode() <= 0x20) return false;
    static const QString separators = QStringLiteral("()<>@,;:\\\"/[]?={}");
    return !separators.contains(c);
}

} // namespace

FormViewerController::FormViewerController(FormType formType, QWidget* parent)
    : MessageViewerController(parent),
      formType_(formType),
      editor_(new NameValueEditor(titleOfNames(formType), QStringLiteral("Value"), newNamePlaceholder(formType),
                                  QString(), this)),
      overrideAlertView_(new OverrideAlertView(
          QStringLiteral("The body is not a valid URL-encoded form and/or the headers doesn't have an appropriate Content-Type"),
          QStringLiteral("Reset to Empty URL-Encoded Form"), [this] { overrideForm(); })),
      tabView_(nullptr) {
    auto* editView = new QWidget;
    auto* editLayout = new QVBoxLayout(editView);
    editLayout->setContentsMargins(0, 0, 0, 0);
    editLayout->addWidget(editor_);
    tabView_ = new KeyedTabView<Tab>({{Tab::edit, editView}, {Tab::overrideAlert, overrideAlertView_}}, Tab::edit);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabView_);
    // itemsChanged uses both editor_ and tabView_, so observing starts once they exist.
    observeMessage(true);
}

FormViewerController::~FormViewerController() {
    // The editor is a child widget and is deleted by the QWidget destructor, after this part of
    // the object is gone. Without a delegate it cannot call back into it.
    editor_->setDelegate(nullptr);
    if (observation_) observation_->invalidate();
}

// Replaces the current observation. The constructor asks for an initial notification to load the
// rows; after a write the rows already show the new state, and none is asked for.
void FormViewerController::observeMessage(bool initial) {
    // A request's URL is fixed: new query items come as a new request, so "message" covers them.
    const QString keyPath = formType_ == FormType::body ? QStringLiteral("message.body") : QStringLiteral("message");
    observation_ = KVObservation::withTarget(this, {keyPath}, initial ? KVOptions(KVOption::Initial) : KVOptions(KVOption::none),
                                             true, this, &FormViewerController::itemsChanged);
}

std::vector<NameValueItem> FormViewerController::sourceItems() const {
    const auto& shown = message();
    if (!shown) return {};
    switch (formType_) {
    case FormType::url:
        // Only a request has a URL here, so for another kind of message the cast gives null and
        // the list stays empty.
        if (const auto* request = dynamic_cast<const FlowHttpRequest*>(shown.get())) {
            if (const auto& items = request->url()->queryItems()) return itemsOf(*items);
        }
        return {};
    case FormType::body:
        if (const auto body = shown->body(); body && body->form()) return itemsOf(*body->form());
        return {};
    case FormType::headers: {
        std::vector<NameValueItem> rows;
        for (const auto& item : shown->headers().items)
            rows.push_back({QString::fromStdString(item.field), QString::fromStdString(item.value)});
        return rows;
    }
    }
    return {};
}

// updateSupported has to run first, because supported() decides whether the rows are loaded. An
// unsupported message leaves the old rows in the editor.
void FormViewerController::itemsChanged() {
    updateSupported();
    editor_->setEditable(isEditingMessage());
    if (supported()) editor_->setItems(sourceItems());
}

void FormViewerController::updateSupported() {
    // The default for the cases below; only editing a body can take it back.
    setRecommended(true);
    const auto& shown = message();
    const auto body = shown ? shown->body() : nullptr;
    if (isEditingMessage()) {
        if (formType_ == FormType::body) {
            // The alert is for a body that has bytes but does not read as a form, such as JSON
            // text. A missing or empty body opens the editor, so that a form can be typed from
            // nothing.
            tabView_->setVisibleKey(body && !body->data().empty() && !body->form() ? Tab::overrideAlert : Tab::edit);
            // While editing, the viewer is supported even without a form, so the user can switch
            // to it. Not recommending it then keeps it from being picked over a viewer that suits
            // the body.
            setRecommended(body && body->form());
        } else {
            tabView_->setVisibleKey(Tab::edit);
        }
        setSupported(true);
        return;
    }
    tabView_->setVisibleKey(Tab::edit);
    switch (formType_) {
    // Outside editing a form needs at least one item to be offered, whereas headers below are
    // offered for any message, even with no rows.
    case FormType::body: setSupported(body && body->form() && !body->form()->empty()); break;
    case FormType::headers: setSupported(shown != nullptr); break;
    case FormType::url: {
        const auto* request = dynamic_cast<const FlowHttpRequest*>(shown.get());
        setSupported(request && request->url()->queryItems() && !request->url()->queryItems()->empty());
        break;
    }
    }
}

void FormViewerController::setFlowEditing(std::shared_ptr<const FlowEditing> editing) {
    MessageViewerController::setFlowEditing(std::move(editing));
    updateSupported();
    editor_->setEditable(isEditingMessage());
    // The rows (and the new-item row) follow the new mode.
    if (supported()) editor_->setItems(sourceItems());
}

void FormViewerController::itemsValueChanged(NameValueEditor& editor) {
    // A copy of the pointer, not a reference: storing the new message may replace the one held
    // here, and the old one is still read further down.
    const std::shared_ptr<FlowHttpMessage> shown = message();
    if (!shown) return;
    // The write must not reload the rows being edited.
    observation_.reset();
    const auto& rows = editor.items();
    switch (formType_) {
    case FormType::body:
        if (auto copy = shown->replaceBody(BodyContent::form(queryItemsOf(rows)))) storeInFlow(shown, copy);
        break;
    case FormType::headers: {
        if (!shown->flow()) break;
        // Starts from the message's own headers, so that rows left untouched keep their original
        // bytes.
        std::shared_ptr<FlowHttpMessage> copy = shown->copyWithHeaders(headersOf(rows, shown->headers()));
        if (const auto& body = shown->body()) {
            const auto oldEncoding = shown->contentType() ? shown->contentType()->encoding() : std::nullopt;
            const auto newEncoding = copy->contentType() ? copy->contentType()->encoding() : std::nullopt;
            // With MIME type and encoding unchanged the body object itself is passed on. Otherwise
            // it is built again from the same bytes, because the new Content-Type changes how they
            // are read: from text/plain to a form type, for instance, the data stays but is
            // interpreted as a form.
            if (shown->mime() == copy->mime() && oldEncoding == newEncoding) {
                copy->setBody(body);
            } else {
                std::optional<std::string_view> mime;
                if (copy->mime()) mime = *copy->mime();
                copy->setBody(FlowHttpMessageBody::initWithDataContent(body->data(), mime, newEncoding));
            }
        }
        // Carries over what the user chose for viewing this message, such as the body viewer
        // stored there.
        copy->setViewData(shown->viewData());
        storeInFlow(shown, copy);
        break;
    }
    case FormType::url:
        // Query items go through the flow and not through a copy of the message, as the request's
        // URL cannot be changed in place.
        if (const auto flow = shown->flow()) flow->setQueryItems(queryItemsOf(rows));
        break;
    }
    // The cases above leave the switch by break, so observing is taken up again even if nothing
    // was stored. A return among them would leave the viewer deaf to later changes.
    observeMessage(false);
}

void FormViewerController::overrideForm() {
    const std::shared_ptr<FlowHttpMessage> shown = message();
    if (!shown) return;
    // The observation stays on here, unlike in itemsValueChanged, so that the new body brings the
    // editor back in place of the alert.
    if (auto copy = shown->replaceBody(BodyContent::form({}))) storeInFlow(shown, copy);
}

// Reports the first problem found, in row order, as a title and a detail text. A name of nothing
// but spaces counts as empty, and an empty list has no problem.
std::optional<std::pair<QString, QString>> FormViewerController::headerProblem(const std::vector<NameValueItem>& items) {
    for (const auto& item : items) {
        if (item.name.trimmed().isEmpty())
            return std::make_pair(QStringLiteral("Empty header names are not allowed."),
                                  QStringLiteral("Make sure every header has a name."));
        const bool nameIsToken = std::all_of(item.name.begin(), item.name.end(), isTokenCharacter);
        // A CR or LF would end the header line in HTTP/1 and let the rest of the value pass for
        // another header; NUL is not allowed in a value either.
        const bool valueIsSafe = !item.value.contains(QLatin1Char('\r')) && !item.value.contains(QLatin1Char('\n')) &&
                                 !item.value.contains(QChar(0));
        if (!nameIsToken || !valueIsSafe)
            return std::make_pair(QStringLiteral("Invalid header names or values are not allowed."),
                                  QStringLiteral("Check the header \"%1\".").arg(item.name));
    }
    return std::nullopt;
}

bool FormViewerController::validateEditing() {
    // Form and query items may hold any text, so just the headers are checked, and the alert is
    // shown before the refusal is returned.
    if (formType_ != FormType::headers) return true;
    const auto problem = headerProblem(editor_->items());
    if (!problem) return true;
    showCriticalAlert(this, problem->first, problem->second);
    return false;
}

// Headers come out as "Name: value" lines parted by CRLF, the other types as "a=1&b=2". The
// separator stands between items and not after the last one.
QString FormViewerController::copiedStringForItems(const std::vector<NameValueItem>& items) {
    QStringList pieces;
    for (const auto& item : items) {
        pieces << (formType_ == FormType::headers ? item.name + QStringLiteral(": ") + item.value
                                                  : item.name + QLatin1Char('=') + item.value);
    }
    return pieces.join(formType_ == FormType::headers ? QStringLiteral("\r\n") : QStringLiteral("&"));
}

} // namespace Quorvel
