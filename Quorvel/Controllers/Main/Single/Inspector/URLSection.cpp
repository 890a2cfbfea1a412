/*
 * Fills an inspector section with the parts of the current flow's request URL. The constructor
 * builds the table with a fixed row order and observes "flow.request.url", so flowURLChanged is
 * the single place where rows are filled and the section is shown or hidden. A part that the URL
 * lacks is left out of the values handed to the table.
 */
#include "Quorvel/Controllers/Main/Single/Inspector/URLSection.h"

#include "CoreTolvan/HTTP/FlowURL.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/KVObservation.h"

namespace Quorvel {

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
    // contentView() gives back the table passed to the base constructor. The cast is unchecked, so
    // its type has to stay the same as the one created above.
    errorTable_ = static_cast<InspectorSectionTable<Key>*>(contentView());
    urlObservation_ = KVObservation::withTarget(this, {QStringLiteral("flow.request.url")}, KVOption::none, true, this,
                                                &URLSection::flowURLChanged);
}

URLSection::~URLSection() { urlObservation_->invalidate(); }

void URLSection::flowURLChanged() {
    if (!flow()) {
        setHidden(true);
        return;
    }
    const CoreTolvan::FlowURL& url = *flow()->request()->url();
    auto text = [](const std::string& value) { return QString::fromStdString(value); };
    // The host is put in without a test, even if it is empty, while the other parts are added
    // under a condition.
    std::map<Key, QString> values{{Key::hostName, text(url.hostName())}};
    if (url.scheme()) values[Key::scheme] = text(*url.scheme());
    if (url.port()) values[Key::port] = QString::number(*url.port());
    if (!url.pathName().empty()) values[Key::pathName] = text(url.pathName());
    // The decoded path gets a row when it tells the user something new: "/a%20b" against "/a b"
    // fills both rows, "/ab" just the first.
    if (url.decodedPathName() != url.pathName()) values[Key::decodedPathName] = text(url.decodedPathName());
    if (!url.fileName().empty()) values[Key::fileName] = text(url.fileName());
    if (!url.search().empty()) values[Key::search] = text(url.search());
    errorTable_->update(values);
    setHidden(false);
}

} // namespace Quorvel
