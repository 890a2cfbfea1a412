#pragma once

#include "Quorvel/Toolbar/FlowScopedPanelController.h"
#include "Quorvel/Toolbar/Exporters/PerFlowExporter.h"

#include <QPointer>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

class QComboBox;
class QFileDialog;
class QFrame;
class QPushButton;

namespace Quorvel {

class BodyExporter;
class HARExporter;
class Popover;
class TCPExporter;
class TolvanSessionExporter;

// The export popover's content: the flows of a scope written as a session file, a HAR file, body
// files or raw request and response text. It keeps one exporter per format, shows the chosen
// format's options between two lines, and remembers the format in "exporterChoice". "Save As..."
// closes the popover and asks for the destination in the format's file dialog, a sheet on the
// main window; the flows written are those of the scope when the user confirms.
class ExportPanelController : public FlowScopedPanelController {
    Q_OBJECT

public:
    // Raw values are what "exporterChoice" stores. `test` names no format the panel offers.
    enum class ExporterChoice : std::int64_t { test = -1, tolvanSession = 0, httpArchive = 1, body = 2, tcp = 3 };
    // The choice a stored raw value names (-1 to 3), or nothing.
    static std::optional<ExporterChoice> exporterChoice(std::int64_t rawValue);
    // The popup's title of a format ("HTTP Archive (.har)"); empty for `test`.
    static QString title(ExporterChoice choice);

    explicit ExportPanelController(QuorvelCore& core, QWidget* parent = nullptr);
    ~ExportPanelController() override;

    // The format chosen in the popup.
    ExporterChoice exporterChoice() const;
    QComboBox* formatPopupButton() const { return formatPopupButton_; }
    QPushButton* saveAsButton() const { return saveAsButton_; }
    // The options of a format; none for the session format.
    QWidget* optionView(ExporterChoice choice) const;
    QFrame* optionViewUpperBorder() const { return optionViewUpperBorder_; }
    QFrame* optionViewLowerBorder() const { return optionViewLowerBorder_; }
    // A format's file dialog, made at its first export and kept, so it opens where it was left.
    QFileDialog* savePanel(ExporterChoice choice) const;

    // The popover showing the panel is about to show: the panel fits it to its content.
    void popoverWillShow(Popover* popover);
    // "Save As...": the popover closes and the chosen format's file dialog opens on the main window.
    void exportFlows();
    // The window the file dialogs and alerts are sheets on.
    void setMainWindow(QWidget* window) { mainWindow_ = window; }

    // The flows of the chosen scope as they are now, also while the panel is hidden.
    std::vector<std::shared_ptr<Flow>> flowsInScopeNow() const;

protected:
    FlowScopeChoice defaultFlowScope() const override { return FlowScopeChoice::all; }
    QString title() const override { return QStringLiteral("Export Flows"); }
    QWidget* makeContentView() override;

private:
    static constexpr std::size_t formatCount = 4;
    static std::size_t row(ExporterChoice choice) { return static_cast<std::size_t>(choice); }

    void showSelectedExporterOptions();
    void resizePopoverToFit();
    QFileDialog* makeSavePanel(ExporterChoice choice);
    void write(ExporterChoice choice, const QString& path);
    // Flows an export left out, or wrote only in part, and why: the reason for one flow and for
    // several; each flow with what it alone says of it (its error), if anything.
    struct LeftOut {
        std::vector<std::shared_ptr<Flow>> flows;
        QString oneReason;
        QString manyReason;
        bool inPart = false;
        std::vector<QString> details;
    };
    // One alert counting the flows an export left out or wrote in part, with each group's reason,
    // and naming the first of them; nothing when there are none.
    void tellLeftOut(const std::vector<LeftOut>& groups);
    // The groups of what a per-flow export noted, in the order each first came.
    static std::vector<LeftOut> groupsOf(const std::vector<PerFlowExporter::NotedFlow>& noted);

    std::unique_ptr<TolvanSessionExporter> sessionExporter_;
    std::unique_ptr<HARExporter> harExporter_;
    std::unique_ptr<BodyExporter> bodyExporter_;
    std::unique_ptr<TCPExporter> tcpExporter_;
    QComboBox* formatPopupButton_ = nullptr;               // in the content
    QPushButton* saveAsButton_ = nullptr;                  // in the content
    QFrame* optionViewUpperBorder_ = nullptr;              // in the content
    QFrame* optionViewLowerBorder_ = nullptr;              // in the content
    std::array<QWidget*, formatCount> optionViews_{};      // in the content; none for the session
    std::array<QPointer<QFileDialog>, formatCount> savePanels_{};
    QPointer<Popover> popover_;
    QPointer<QWidget> mainWindow_;
};

} // namespace Quorvel
