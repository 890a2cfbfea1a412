/*
 * Shows a flow's log entries as one selectable text. The field sits in a plain container that
 * supplies the side margins, and the section observes the flow's logs. Each change rebuilds the
 * whole text, and the section hides itself when there is nothing to show.
 */
#include "Quorvel/Controllers/Main/Single/Inspector/LogSection.h"

#include "Quorvel/Controllers/Main/Single/Inspector/SelectableText.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Util/KVObservation.h"

#include <QHBoxLayout>

namespace Quorvel {

namespace {

QWidget* makeLogContainer() {
    auto* container = new QWidget;
    auto* field = new SelectableText(QTextOption::WordWrap, container);
    field->setFont(Fonts::systemFont(ControlSize::small));
    auto* layout = new QHBoxLayout(container);
    layout->setContentsMargins(6, 0, 6, 0);
    layout->addWidget(field);
    return container;
}

} // namespace

LogSection::LogSection(QWidget* parent) : FlowRelatedSection(tr("Logs"), makeLogContainer(), parent) {
    // The base constructor received only the container, so the field inside it is looked up by
    // type. It must be set before the observation below first runs.
    logTextField_ = contentView()->findChild<SelectableText*>();
    // Runs now: a new section has no flow and hides.
    logObeservation_ = KVObservation::withTarget(this, {QStringLiteral("flow.logs")}, KVOption::Initial, false, this,
                                                 &LogSection::flowLogsChanged);
}

LogSection::~LogSection() { logObeservation_->invalidate(); }

void LogSection::flowLogsChanged() {
    if (!flow() || flow()->logs().empty()) {
        setHidden(true);
        return;
    }
    QStringList lines;
    for (const auto& log : flow()->logs()) lines.append(QString::fromStdString(log.content));
    // Newlines go between entries only: "a" and "b" give two lines and no empty third.
    logTextField_->setValue(lines.join(QLatin1Char('\n')));
    setHidden(false);
}

} // namespace Quorvel
