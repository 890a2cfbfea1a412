/*
 * Fills a table with the client's address and port and with three facts read from the response
 * headers. One observation covers both "connectionInfo" and "response" of the flow, and a change
 * of either rebuilds the values in updateTable. Nothing is cached between runs, so the order in
 * which the two arrive does not matter.
 */
#include "Quorvel/Controllers/Main/Single/Inspector/ConnectionDetails.h"

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/KVObservation.h"

namespace Quorvel {

namespace {

std::optional<QString> firstFieldValue(const CoreTolvan::HttpHeaderCollection& headers, std::string_view name) {
    auto value = headers.firstValue(name);
    if (!value) return std::nullopt;
    return QString::fromStdString(*value);
}

// A missing header counts as "No". Case is ignored: "Keep-Alive" against "keep-alive" gives "Yes",
// "close" gives "No".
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
                                                         {Key::compressed, tr("Compressed"), std::nullopt}}),
                         parent) {
    // The table is created in the base initializer, before this class has members to hold it, and
    // is fetched back here. The cast holds only while the type matches the one created above.
    table_ = static_cast<InspectorSectionTable<Key>*>(contentView());
    observation_ = KVMultiObervation::withTarget(this, QStringLiteral("flow"),
                                                 {QStringLiteral("connectionInfo"), QStringLiteral("response")},
                                                 KVOption::none, true, this, &ConnectionSection::updateTable);
}

ConnectionSection::~ConnectionSection() { observation_->invalidate(); }

void ConnectionSection::updateTable() {
    // Without a flow the table keeps its last values.
    if (!flow()) return;
    const auto& info = flow()->connectionInfo();
    const QString notAvailable = QStringLiteral("N/A");
    std::map<Key, QString> values{
        {Key::clientAddress, info ? QString::fromStdString(info->clientAddress) : notAvailable},
        {Key::clientPort, info ? QString::number(info->clientPort) : notAvailable}};
    // Until there is a response, its three keys stay out of the map, while the client rows are
    // already filled.
    if (const auto& response = flow()->response()) {
        const auto& headers = response->headers();
        values[Key::httpKeepAlive] = yesWhen(firstFieldValue(headers, "Connection"),
                                             QStringLiteral("keep-alive"));
        values[Key::chunked] = yesWhen(firstFieldValue(headers, "Transfer-Encoding"),
                                       QStringLiteral("chunked"));
        const auto encoding = firstFieldValue(headers, "Content-Encoding");
        // The header's presence decides, and its value is shown as sent: "gzip" gives "Yes
        // (gzip)".
        values[Key::compressed] = encoding ? QStringLiteral("Yes (%1)").arg(*encoding) : QStringLiteral("No");
    }
    table_->update(values);
}

} // namespace Quorvel
