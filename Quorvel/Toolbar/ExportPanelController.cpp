/*
 * Builds the panel for picking an export format and runs the export from the button click to the
 * closing alert. One method keeps the stored setting, the popup and the visible options in step,
 * both at construction and at each pick. The button opens a file dialog whose answer arrives later
 * through a callback, and only then are flows collected and handed to the exporter. Flows reported
 * as skipped or incomplete are grouped by reason into one alert; exceptions end in an error alert.
 * Option views and dialogs lie in arrays indexed by the format's raw value, so -1 must not reach
 * them.
 */
#include "Quorvel/Toolbar/ExportPanelController.h"

#include "CoreTolvan/Util/Log.h"
#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Toolbar/ExporterOptionViews.h"
#include "Quorvel/Toolbar/Exporters/BodyExporter.h"
#include "Quorvel/Toolbar/Exporters/HARExporter.h"
#include "Quorvel/Toolbar/Exporters/TCPExporter.h"
#include "Quorvel/Toolbar/Exporters/TolvanSessionExporter.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/CountText.h"
#include "Quorvel/Util/FilePanels.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Views/Popover.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <tuple>

namespace Quorvel {

namespace {

using Choice = ExportPanelController::ExporterChoice;

// The popup lists the formats in this order, and the first is the fallback for an unusable stored
// value. Each entry's raw value must also be a valid index into the per-format arrays, 0 to 3.
constexpr std::array offeredChoices{Choice::tolvanSession, Choice::httpArchive, Choice::body, Choice::tcp};

// A one pixel high widget filled with a fixed light gray. The colour comes from the Window role of
// the palette, which a child widget paints only because autoFillBackground is on.
QFrame* separatorLine(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, QColor::fromRgbF(0.84f, 0.84f, 0.84f));
    line->setPalette(palette);
    return line;
}

} // namespace

std::optional<ExportPanelController::ExporterChoice> ExportPanelController::exporterChoice(std::int64_t rawValue) {
    // The bounds are the lowest and highest enumerators and must move with them: 2 gives body, -1
    // gives test, 4 gives nothing.
    if (rawValue < -1 || rawValue > 3) return std::nullopt;
    return static_cast<ExporterChoice>(rawValue);
}

QString ExportPanelController::title(ExporterChoice choice) {
    switch (choice) {
    case Choice::tolvanSession:
        return QStringLiteral("Tolvan Flows (.tlvs)");
    case Choice::httpArchive:
        return QStringLiteral("HTTP Archive (.har)");
    case Choice::body:
        return QStringLiteral("Downloaded Content");
    case Choice::tcp:
        return QStringLiteral("Raw TCP Text");
    case Choice::test:
        break;
    }
    // Reached for test, which has no title to show.
    return {};
}

// The exporters are made before the view is loaded, and the three with options read the same
// settings object that the option views are bound to, so a ticked box reaches the next export
// without being passed along.
ExportPanelController::ExportPanelController(QuorvelCore& core, QWidget* parent)
    : FlowScopedPanelController(core, parent),
      sessionExporter_(std::make_unique<TolvanSessionExporter>()),
      harExporter_(std::make_unique<HARExporter>(core.settings())),
      bodyExporter_(std::make_unique<BodyExporter>(core.settings())),
      tcpExporter_(std::make_unique<TCPExporter>(core.settings())) {
    // Has to come first: it creates the popup and the option views that the rest of the
    // constructor uses. It is called here because a virtual call from the base constructor would
    // not reach this class's makeContentView.
    loadView();
    // The format chosen last; a stored value that names no offered format gives the first.
    const std::int64_t stored = core.settings()->value(DefaultsKeys::exporterChoice);
    // Searching the popup's data, not just checking the range, also turns away -1, which is a
    // valid enumerator but not an offered format.
    int index = formatPopupButton_->findData(QVariant::fromValue(static_cast<qlonglong>(stored)));
    if (index < 0) {
        CoreTolvan::log("The setting exporterChoice holds %lld, which names no export format; \"%s\" is chosen.",
                        static_cast<long long>(stored), formatPopupButton_->itemText(0).toUtf8().constData());
        index = 0;
    }
    formatPopupButton_->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, so the options are brought in line by hand. This
    // also stores the choice again: a stored 7 falls back to index 0 and is overwritten with 0.
    showSelectedExporterOptions();
}

// Defined here, where the exporter types are complete; the header only declares them, and
// unique_ptr needs the full type to delete its object.
ExportPanelController::~ExportPanelController() = default;

QWidget* ExportPanelController::makeContentView() {
    auto* content = new QWidget;

    auto* formatRow = new QHBoxLayout;
    formatRow->setSpacing(2);
    formatRow->addWidget(makeLabel(QStringLiteral("Format: "), ControlSize::small, content), 0, Qt::AlignBaseline);
    std::vector<std::pair<QString, Choice>> items;
    // Each title travels with its choice as item data, which exporterChoice() reads back, so the
    // order of the items can change without changing what is stored.
    for (Choice choice : offeredChoices) items.emplace_back(title(choice), choice);
    formatPopupButton_ = makePopUpButton(items, content);
    formatPopupButton_->setObjectName(QStringLiteral("formatPopupButton"));
    setControlSize(formatPopupButton_, ControlSize::small);
    formatPopupButton_->setFont(Fonts::systemFont(ControlSize::small));
    formatPopupButton_->setFixedWidth(144);
    // activated is emitted for a pick by the user and not for changes made in code, so selecting
    // an index from code needs its own call to showSelectedExporterOptions.
    connect(formatPopupButton_, &QComboBox::activated, this, [this] { showSelectedExporterOptions(); });
    formatRow->addWidget(formatPopupButton_, 0, Qt::AlignBaseline);
    formatRow->addStretch(1);

    Settings& settings = *core().settings();
    // The session format's row stays null, which the loops over optionViews_ and the callers of
    // optionView have to allow for.
    optionViews_[row(Choice::httpArchive)] = ExporterOptionViews::makeHARView(settings);
    optionViews_[row(Choice::body)] = ExporterOptionViews::makeBodyView(settings);
    optionViews_[row(Choice::tcp)] = ExporterOptionViews::makeTCPView(settings);
    optionViewUpperBorder_ = separatorLine(content);
    optionViewLowerBorder_ = separatorLine(content);
    saveAsButton_ = makePushButton(QStringLiteral("Save As..."), [this] { exportFlows(); }, content);
    saveAsButton_->setObjectName(QStringLiteral("saveAsButton"));

    // Hidden views take no room: with the session format the button follows the format row.
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(16, 0, 16, 8);
    stack->setSpacing(8);
    stack->addLayout(formatRow);
    stack->addWidget(optionViewUpperBorder_);
    // All option views go into the layout between the two lines, and showSelectedExporterOptions
    // later leaves at most one visible. They are created without a parent, so setParent is what
    // gives them to the content.
    for (QWidget* view : optionViews_) {
        if (!view) continue;
        view->setParent(content);
        stack->addWidget(view);
    }
    stack->addWidget(optionViewLowerBorder_);
    stack->addWidget(saveAsButton_);
    return content;
}

ExportPanelController::ExporterChoice ExportPanelController::exporterChoice() const {
    return static_cast<Choice>(formatPopupButton_->currentData().toLongLong());
}

// The test choice is answered before row() is used: its -1 would become a huge unsigned index.
QWidget* ExportPanelController::optionView(ExporterChoice choice) const {
    return choice == Choice::test ? nullptr : optionViews_[row(choice)];
}

// Null until the format's first export, and again once the dialog has been destroyed, since the
// array holds QPointers.
QFileDialog* ExportPanelController::savePanel(ExporterChoice choice) const {
    return choice == Choice::test ? nullptr : savePanels_[row(choice)].data();
}

void ExportPanelController::showSelectedExporterOptions() {
    const Choice choice = exporterChoice();
    // Stored on each pick, not at export, so the format is remembered even if the user closes the
    // popover without saving.
    core().settings()->setValue(DefaultsKeys::exporterChoice, static_cast<std::int64_t>(choice));
    QWidget* shown = optionView(choice);
    // For the session format shown is null, so every view is hidden and both lines go with them.
    for (QWidget* view : optionViews_) {
        if (view) view->setVisible(view == shown);
    }
    optionViewUpperBorder_->setVisible(shown != nullptr);
    optionViewLowerBorder_->setVisible(shown != nullptr);
    // Does nothing while the constructor runs, because no popover has been handed over yet;
    // popoverWillShow makes up for it.
    resizePopoverToFit();
}

void ExportPanelController::popoverWillShow(Popover* popover) {
    popover_ = popover;
    resizePopoverToFit();
}

void ExportPanelController::resizePopoverToFit() {
    if (!popover_) return;
    // At once, not at the next layout pass, so the popover never shows the old size.
    for (QWidget* widget : {contentView(), static_cast<QWidget*>(this)}) {
        if (widget && widget->layout()) widget->layout()->activate();
    }
    if (popover_->layout()) popover_->layout()->activate();
    popover_->adjustSize();
}

// Collects the flows anew on each call, so two calls may differ when traffic arrives or the
// selection changes between them. The result holds shared pointers, which keep the flows alive
// while they are being written.
std::vector<std::shared_ptr<Flow>> ExportPanelController::flowsInScopeNow() const {
    switch (flowScope()) {
    case FlowScopeChoice::selected:
        return core().selectedFlows();
    case FlowScopeChoice::listed:
        return core().store().filteredFlows().values();
    case FlowScopeChoice::all:
        return core().store().flows().values();
    }
    return {};
}

// Makes the dialog for one format and stores it in that format's row. It is a child of the main
// window, so it is destroyed with the window; the QPointer then turns null and the next export
// makes a new one.
QFileDialog* ExportPanelController::makeSavePanel(ExporterChoice choice) {
    QWidget* window = mainWindow_ ? mainWindow_.data() : nullptr;
    auto* panel = new QFileDialog(window);
    // Qt's own dialog: the same on every desktop, and a sheet on the main window.
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setDirectory(QDir::homePath());
    if (choice == Choice::tolvanSession || choice == Choice::httpArchive) {
        const bool session = choice == Choice::tolvanSession;
        const QString type = session ? QStringLiteral("tlvs") : QStringLiteral("har");
        panel->setLabelText(QFileDialog::FileName, QStringLiteral("Export As:"));
        panel->setLabelText(QFileDialog::Accept, QStringLiteral("Export"));
        panel->setNameFilter(session ? QStringLiteral("Tolvan Flows (*.tlvs)") : QStringLiteral("HTTP Archive (*.har)"));
        // Added when the typed name has no suffix: "trace" becomes "trace.har" for an archive. The
        // folder formats set none, so a folder name stays as typed.
        panel->setDefaultSuffix(type);
    } else {
        // The name is that of a new folder, which receives one item per flow.
        panel->setLabelText(QFileDialog::FileName, QStringLiteral("Folder Name:"));
    }
    savePanels_[row(choice)] = panel;
    return panel;
}

void ExportPanelController::exportFlows() {
    const Choice choice = exporterChoice();
    // Must precede the lookup in savePanels_, for which test has no row.
    if (choice == Choice::test) return;
    // The dialog takes the screen's attention; the popup would sit over it.
    if (popover_) popover_->hide();
    QFileDialog* panel = savePanels_[row(choice)] ? savePanels_[row(choice)].data() : makeSavePanel(choice);
    // The callback runs when the user confirms, and the panel may be gone by then; the QPointer
    // turns that case into a no-op. The choice is captured by value, so the export keeps the
    // format the dialog was opened for.
    QPointer<ExportPanelController> self(this);
    beginSheetForURL(panel, mainWindow_.data(), [self, choice](const QString& path) {
        if (self) self->write(choice, path);
    });
}

// Writes one sentence per non-empty group and one line per named flow. The limit of ten spans all
// groups: with 7 flows in the first and 6 in the second, 7 and 3 are named and "and 3 more"
// follows, while the sentences still count 7 and 6.
void ExportPanelController::tellLeftOut(const std::vector<LeftOut>& groups) {
    QStringList text;
    QStringList lines;
    std::size_t named = 0;
    std::size_t unnamed = 0;
    // Enough to find them in the list; the rest is counted.
    constexpr std::size_t listed = 10;
    for (const auto& group : groups) {
        if (group.flows.empty()) continue;
        const auto count = static_cast<std::int64_t>(group.flows.size());
        const QString reason = count == 1 ? group.oneReason : group.manyReason;
        if (group.inPart) {
            text << (count == 1 ? QStringLiteral("1 flow was exported in part: %1.").arg(reason)
                                : QStringLiteral("%1 flows were exported in part: %2.").arg(countText(count), reason));
        } else {
            text << (count == 1 ? QStringLiteral("1 flow was not exported: %1.").arg(reason)
                                : QStringLiteral("%1 flows were not exported: %2.").arg(countText(count), reason));
        }
        for (std::size_t i = 0; i < group.flows.size(); ++i) {
            if (named == listed) {
                ++unnamed;
                continue;
            }
            const auto& request = *group.flows[i]->request();
            QString line = QString::fromStdString(request.method() + " " + request.urlString());
            // details may be shorter than flows or empty, as for the HAR export, so the index is
            // checked before use.
            if (i < group.details.size() && !group.details[i].isEmpty()) line += QStringLiteral(" — ") + group.details[i];
            lines << line;
            ++named;
        }
    }
    // The first flow met is always named, so zero means that every group was empty and there is
    // nothing to tell.
    if (named == 0) return;
    if (unnamed > 0) lines << QStringLiteral("and %1 more").arg(countText(static_cast<std::int64_t>(unnamed)));
    showAlert(mainWindow_.data(), text.join(QLatin1Char(' ')), lines.join(QLatin1Char('\n')), QMessageBox::Information);
}

// Sorts the notes into groups with a linear search over their keys. keys and groups grow together,
// so a key's position is also its group's index. For a streamed response, a cut short request and
// another response streamed for the same reason, all with equal leftOut flags, the result is two
// groups of 2 and 1 flows. A flow with notes on both bodies appears in two groups.
std::vector<ExportPanelController::LeftOut> ExportPanelController::groupsOf(
    const std::vector<PerFlowExporter::NotedFlow>& noted) {
    using Kind = BodyShortfall::Kind;
    std::vector<LeftOut> groups;
    // One group per reason: which body, how it fell short, and whether the flow was left out.
    std::vector<std::tuple<bool, Kind, FlowHttpMessageBody::StreamedReason, bool>> keys;
    for (const auto& item : noted) {
        const auto& shortfall = item.note.shortfall;
        // A body that ended with nothing of it says what one that never arrived does.
        const Kind kind = item.leftOut && shortfall.kind == Kind::cutShort ? Kind::notArrived : shortfall.kind;
        const auto key = std::tuple{item.note.isResponse, kind, shortfall.reason, item.leftOut};
        auto found = std::find(keys.begin(), keys.end(), key);
        if (found == keys.end()) {
            keys.push_back(key);
            const QString which = item.note.isResponse ? QStringLiteral("response") : QStringLiteral("request");
            // The text is inserted directly after "streamed", so unless empty it has to bring its
            // own leading space.
            const QString why = QString::fromUtf8(FlowHttpMessageBody::streamedWhy(shortfall.reason));
            LeftOut group{{}, {}, {}, !item.leftOut, {}};
            switch (kind) {
            case Kind::notKept:
                group.oneReason = QStringLiteral("its %1 body was not kept for want of memory").arg(which);
                group.manyReason = QStringLiteral("their %1 bodies were not kept for want of memory").arg(which);
                break;
            case Kind::streamed:
                group.oneReason = QStringLiteral("its %1 body was streamed%2 and not kept").arg(which, why);
                group.manyReason = QStringLiteral("their %1 bodies were streamed%2 and not kept").arg(which, why);
                break;
            case Kind::receiving:
                if (item.leftOut) {
                    group.oneReason = QStringLiteral("nothing of its %1 body had arrived yet").arg(which);
                    group.manyReason = QStringLiteral("nothing of their %1 bodies had arrived yet").arg(which);
                } else {
                    group.oneReason =
                        QStringLiteral("its %1 body was still arriving, and what had arrived is written").arg(which);
                    group.manyReason =
                        QStringLiteral("their %1 bodies were still arriving, and what had arrived is written").arg(which);
                }
                break;
            case Kind::cutShort:
                group.oneReason = QStringLiteral("its exchange ended before all of its %1 body arrived, and what had "
                                                 "arrived is written")
                                      .arg(which);
                group.manyReason = QStringLiteral("their exchanges ended before all of their %1 bodies arrived, and "
                                                  "what had arrived is written")
                                       .arg(which);
                break;
            case Kind::notArrived:
                group.oneReason = QStringLiteral("its exchange ended before its %1 body arrived").arg(which);
                group.manyReason = QStringLiteral("their exchanges ended before their %1 bodies arrived").arg(which);
                break;
            }
            groups.push_back(std::move(group));
            // push_back may have moved the keys and left the old iterator invalid, so it is taken
            // again, now at the key just added.
            found = keys.end() - 1;
        }
        auto& group = groups[static_cast<std::size_t>(found - keys.begin())];
        group.flows.push_back(item.flow);
        // The error is kept per flow and is not part of the key, so differing errors do not split
        // a group. It is added even when empty, to keep details at the same indexes as flows.
        group.details.push_back(QString::fromStdString(shortfall.error));
    }
    return groups;
}

// Runs the chosen exporter and turns its outcome into alerts. The reports on skipped flows come
// after the write call inside the try block, so an export that throws shows only the error alert.
void ExportPanelController::write(ExporterChoice choice, const QString& path) {
    // Read on confirmation: the flows in scope at this moment.
    const FlowExporter::FlowsProvider provider = [this] { return flowsInScopeNow(); };
    const std::filesystem::path destination(path.toStdString());
    try {
        switch (choice) {
        case Choice::tolvanSession:
            sessionExporter_->write(destination, provider);
            break;
        case Choice::httpArchive: {
            const auto written = harExporter_->write(destination, provider);
            // An empty list shows no alert. The flag false marks these flows as wholly left out,
            // and there are no per-flow details.
            tellLeftOut({{written.leftOutForBinaryBody,
                          QStringLiteral("its response body is binary, which an archive holds only in HAR 1.2 with "
                                         "\"Include binary bodies\""),
                          QStringLiteral("their response bodies are binary, which an archive holds only in HAR 1.2 "
                                         "with \"Include binary bodies\""),
                          false,
                          {}}});
            break;
        }
        case Choice::body:
            tellLeftOut(groupsOf(bodyExporter_->writeItems(destination, provider).noted));
            break;
        case Choice::tcp:
            tellLeftOut(groupsOf(tcpExporter_->writeItems(destination, provider).noted));
            break;
        case Choice::test:
            break;
        }
    } catch (const ExportCutShortError& error) {
        showAlert(mainWindow_.data(), QStringLiteral("The export was cut short."), QString::fromUtf8(error.what()),
                  QMessageBox::Critical);
    } catch (const std::exception& error) {
        showAlert(mainWindow_.data(), QStringLiteral("The flows could not be exported."), QString::fromUtf8(error.what()),
                  QMessageBox::Critical);
    }
}

} // namespace Quorvel
