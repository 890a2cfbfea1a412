/*
 * Fills the three inspector sections that are tables of fixed keys. Each section hands a new table
 * to its base as the content view, keeps a typed pointer to it and observes key paths that begin
 * at its flow. When one of these changes, the handler builds a fresh map of texts from the flow
 * and passes it to the table. A key left out of the map hides its line, so the handlers express
 * "nothing to show" by not setting a key.
 */
#include "Quorvel/Controllers/Main/Single/Inspector/LabelledValueSections.h"

#include "CoreTolvan/HTTP/FlowURL.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/CountText.h"
#include "Quorvel/Util/KVObservation.h"

namespace Quorvel {

namespace {

// Names the step under way at a status, not the status itself: requestEnd, for one, reads as
// connecting to the server.
QString stageText(Flow::Status status) {
    // Kept word for word, spelling included.
    switch (status) {
    case Flow::Status::requestHeaders: return QStringLiteral("Receving request from client");
    case Flow::Status::requestEnd: return QStringLiteral("Establishing connection to server");
    case Flow::Status::responseHeaders: return QStringLiteral("Receving response from client");
    case Flow::Status::responseEnd: return QStringLiteral("Closing the connection to server");
    case Flow::Status::webSocket: return QStringLiteral("WebSocket connection is open");
    case Flow::Status::webSocketClose: return QStringLiteral("Closing WebSocket connection");
    }
    // Reached only by a value outside the cases above; the text is then empty.
    return {};
}

} // namespace

// The base constructor needs the content view, so the table is made in its argument list, before
// any member of this class exists. It has no parent until the base adopts it.
ErrorSection::ErrorSection(QWidget* parent)
    : FlowRelatedSection(tr("Network Error"),
                         new InspectorSectionTable<Key>({{Key::happenWhen, tr("Happened When"), std::nullopt},
                                                         {Key::description, tr("Description"), std::nullopt},
                                                         {Key::status, tr("Status"), std::nullopt}}),
                         parent) {
    // The base keeps the content as a plain QWidget. The cast is exact because the table made just
    // above is that widget.
    errorTable_ = static_cast<InspectorSectionTable<Key>*>(contentView());
    errorObservation_ = KVObservation::withTarget(this, {QStringLiteral("flow.error")}, KVOption::none, false, this,
                                                  &ErrorSection::flowErrorChanged);
}

// The observation has this object as both target and receiver, so it is ended before the members
// and the base are torn down.
ErrorSection::~ErrorSection() { errorObservation_->invalidate(); }

// The status and the response are read afresh on each run, not remembered from an earlier one.
void ErrorSection::flowErrorChanged() {
    if (!flow() || !flow()->error()) {
        setHidden(true);
        return;
    }
    std::map<Key, QString> values{{Key::happenWhen, stageText(flow()->status())},
                                  {Key::description, QString::fromStdString(*flow()->error())}};
    // Without a response the key stays unset and the Status line is hidden, while the other two
    // lines still show.
    if (const auto& response = flow()->response()) values[Key::status] = QString::fromStdString(response->statusText());
    errorTable_->update(values);
    // Shown only after the table is filled, so the texts of an earlier error do not appear.
    setHidden(false);
}

URLSection::URLSection(QWidget* parent)
    : FlowRelatedSection(tr("URL Components"),
                         new InspectorSectionTable<Key>({{Key::scheme, tr("Scheme"), QTextOption::WrapAnywhere},
                                                         {Key::hostName, tr("Host"), QTextOption::WrapAnywhere},
                                                         {Key::port, tr("Port"), QTextOption::WrapAnywhere},
                                                         {Key::pathName, tr("Path Name"), QTextOption::WrapAnywhere},
                                                         {Key::decodedPathName, tr("Path Name (Decoded)"),
                                                          QTextOption::WrapAnywhere},
                                                         {Key::fileName, tr("Filename"), QTextOption::WrapAnywhere},
                                                         {Key::search, tr("Search"), QTextOption::WrapAnywhere}}),
                         parent) {
    errorTable_ = static_cast<InspectorSectionTable<Key>*>(contentView());
    // The path starts at the flow, so choosing another flow and changing the URL of the current
    // one both lead to the same handler.
    urlObservation_ = KVObservation::withTarget(this, {QStringLiteral("flow.request.url")}, KVOption::none, true, this,
                                                &URLSection::flowURLChanged);
}

URLSection::~URLSection() { urlObservation_->invalidate(); }

void URLSection::flowURLChanged() {
    if (!flow()) {
        setHidden(true);
        return;
    }
    // Relies on a flow having a request, and on that request having a URL.
    const CoreTolvan::FlowURL& url = *flow()->request()->url();
    auto text = [](const std::string& value) { return QString::fromStdString(value); };
    // The host is set unconditionally, so its line shows even when the text is empty. The other
    // parts are added only when there is something to show.
    std::map<Key, QString> values{{Key::hostName, text(url.hostName())}};
    if (url.scheme()) values[Key::scheme] = text(*url.scheme());
    if (url.port()) values[Key::port] = QString::number(*url.port());
    if (!url.pathName().empty()) values[Key::pathName] = text(url.pathName());
    // The decoded path gets a line only where it differs: /a%20b beside "/a b" shows both, while
    // /ab shows once.
    if (url.decodedPathName() != url.pathName()) values[Key::decodedPathName] = text(url.decodedPathName());
    if (!url.fileName().empty()) values[Key::fileName] = text(url.fileName());
    if (!url.search().empty()) values[Key::search] = text(url.search());
    errorTable_->update(values);
    setHidden(false);
}

namespace {

// An absent header gives nullopt, which callers can tell from a header that is present but empty.
std::optional<QString> firstFieldValue(const CoreTolvan::HttpHeaderCollection& headers, std::string_view name) {
    auto value = headers.firstValue(name);
    if (!value) return std::nullopt;
    return QString::fromStdString(*value);
}

// Compares the entire value without regard to case, so Keep-Alive matches keep-alive. A missing
// header gives No.
QString yesWhen(const std::optional<QString>& value, const QString& expected) {
    return value && value->compare(expected, Qt::CaseInsensitive) == 0 ? QStringLiteral("Yes") : QStringLiteral("No");
}

} // namespace

ConnectionSection::ConnectionSection(QWidget* parent)
    : FlowRelatedSection(tr("Connection Information"),
                         new InspectorSectionTable<Key>({{Key::clientAddress, tr("Client Address"), std::nullopt},
                                                         {Key::clientPort, tr("Client Port"), std::nullopt},
                                                         {Key::httpKeepAlive, tr("Keep Alive"), std::nullopt},
                                                         {Key::chunked, tr("Chunked"), std::nullopt},
                                                         {Key::compressed, tr("Compressed"), std::nullopt},
                                                         {Key::requestBody, tr("Request Body"), std::nullopt},
                                                         {Key::responseBody, tr("Response Body"), std::nullopt},
                                                         {Key::webSocketMessages, tr("Messages"), std::nullopt}}),
                         parent) {
    table_ = static_cast<InspectorSectionTable<Key>*>(contentView());
    // The names in the list are relative to "flow". They share one handler, which rebuilds the
    // whole table whichever of them changed.
    observation_ = KVMultiObervation::withTarget(
        this, QStringLiteral("flow"),
        {QStringLiteral("connectionInfo"), QStringLiteral("response"), QStringLiteral("request.body"),
         QStringLiteral("response.body"), QStringLiteral("response.webSocket.messagesNotKept")},
        KVOption::none, true, this, &ConnectionSection::updateTable);
}

ConnectionSection::~ConnectionSection() { observation_->invalidate(); }

void ConnectionSection::updateTable() {
    if (!flow()) return;
    const auto& info = flow()->connectionInfo();
    // The two client lines are always filled, with this text standing in until the flow has
    // connection info.
    const QString notAvailable = QStringLiteral("N/A");
    std::map<Key, QString> values{
        {Key::clientAddress, info ? QString::fromStdString(info->clientAddress) : notAvailable},
        {Key::clientPort, info ? QString::number(info->clientPort) : notAvailable}};
    // Until there is a response these three lines are hidden instead of reading No, since nothing
    // is known yet.
    if (const auto& response = flow()->response()) {
        const auto& headers = response->headers();
        values[Key::httpKeepAlive] = yesWhen(firstFieldValue(headers, "Connection"),
                                             QStringLiteral("keep-alive"));
        values[Key::chunked] = yesWhen(firstFieldValue(headers, "Transfer-Encoding"),
                                       QStringLiteral("chunked"));
        const auto encoding = firstFieldValue(headers, "Content-Encoding");
        // The encoding is named as the header gives it: gzip reads "Yes (gzip)".
        values[Key::compressed] = encoding ? QStringLiteral("Yes (%1)").arg(*encoding) : QStringLiteral("No");
    }
    const QString notKept = tr("Not kept for want of memory");
    // Tests the message and its body before the marker, so a message without a body is not
    // reported as one that was not kept.
    const auto isNotKept = [](const auto& message) {
        return message && message->body() && message->body()->isNotKeptMarker();
    };
    // The two body lines appear only for a body that was not kept; otherwise the key stays unset
    // and the line hidden.
    if (isNotKept(flow()->request())) values[Key::requestBody] = notKept;
    if (isNotKept(flow()->response())) values[Key::responseBody] = notKept;
    if (const auto& response = flow()->response(); response && response->webSocket()) {
        // A count of zero leaves the key unset, so the Messages line appears only once a message
        // has been dropped.
        if (const std::int64_t count = response->webSocket()->messagesNotKept(); count > 0) {
            values[Key::webSocketMessages] = tr("%1 not kept for want of memory").arg(countText(count));
        }
    }
    // The map was built from nothing, so a notice set for an earlier flow disappears here unless
    // it applies again.
    table_->update(values);
}

} // namespace Quorvel
