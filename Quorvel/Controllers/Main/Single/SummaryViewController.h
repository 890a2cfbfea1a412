#pragma once

#include "Quorvel/Controllers/Main/Single/FlowEditingValidation.h"
#include "Quorvel/Controllers/Main/Single/SingleMainControllerRole.h"

#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QLabel;
class QPushButton;
class QToolButton;

namespace CoreTolvan {
class FlowURL;
}

namespace Quorvel {

class Flow;
class KVObservation;

// A status code as typed: exactly three ASCII digits, the first 1 to 9. Anything else ("+42",
// " 42", "042", "4O4") is none, so a typo never reaches the peer as another code.
std::optional<std::uint32_t> parseStatusCode(const QString& text);

// The request URL in one single-line field, each of its six parts in its own colour. The colours
// are text-layout formats: cursor and selection survive a recolouring.
class URLField : public QLineEdit {
    Q_OBJECT

public:
    explicit URLField(QWidget* parent = nullptr);

    // Shows the URL's text (kept as it is when it already shows, so typing is undisturbed) in colour.
    void showURL(const CoreTolvan::FlowURL& url);
    // The colour ranges of the text shown, in component order (for checks).
    const std::vector<std::pair<int, int>>& colouredRanges() const { return ranges_; }

private:
    void applyFormats(const CoreTolvan::FlowURL& url);
    std::vector<std::pair<int, int>> ranges_; // start, length per component
};

// The strip over the single-flow pane: the method badge, the coloured URL, the status badge and
// the "Details" link. While the flow is edited it edits the start line instead: a method menu and
// the URL for a request, a status-code field for a response. Every edit goes into the flow at once.
class SummaryViewController : public QWidget, public FlowEditingValidation {
    Q_OBJECT
    Q_PROPERTY(Quorvel::Flow* flow READ flowObject NOTIFY flowChanged)

public:
    // What the status badge says.
    struct Status {
        struct StatusCode {
            std::uint32_t code = 0;
            std::string reason;
            // The body is still on its way.
            bool receiving = false;
            bool operator==(const StatusCode&) const = default;
        };
        struct Error {
            std::string text;
            bool operator==(const Error&) const = default;
        };
        struct Requesting {
            bool operator==(const Requesting&) const = default;
        };
        struct Responding {
            bool operator==(const Responding&) const = default;
        };
        std::variant<StatusCode, Error, Requesting, Responding> value;
        bool operator==(const Status&) const = default;
        QString text() const;
    };

    explicit SummaryViewController(SingleMainControllerRole role, QWidget* parent = nullptr);
    ~SummaryViewController() override;

    const std::shared_ptr<Flow>& flow() const { return flow_; }
    void setFlow(std::shared_ptr<Flow> flow);
    SingleMainControllerRole role() const { return role_; }
    const std::optional<Status>& status() const { return status_; }

    bool validateEditing() override;

    static const std::vector<QString>& methodMenuTitles();

    QLabel* methodLabel() const { return methodLabel_; }
    QWidget* methodLabelBox() const { return methodLabelBox_; }
    QToolButton* methodButton() const { return methodButton_; }
    URLField* urlLabel() const { return urlLabel_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QWidget* statusLabelBox() const { return statusLabelBox_; }
    QLineEdit* statusEditor() const { return statusEditor_; }
    QWidget* statusEditorBox() const { return statusEditorBox_; }
    QPushButton* detailToggleButton() const { return detailToggleButton_; }

    static constexpr int mainViewHeight = 32;
    static constexpr int composerHeight = 37;
    static constexpr int composerLeftInset = 70;

signals:
    void flowChanged();
    // The "Details" link: the single-flow pane shows or hides its inspector.
    void toggleInspectorRequested();

private:
    Flow* flowObject() const { return flow_.get(); }
    void updateStatus();
    void flowEditingChanged();
    void showMethod();
    void showURL();
    void setStatus(std::optional<Status> status);
    void methodSelected(const QString& method);
    void urlEdited(const QString& text);
    void statusCodeEdited(const QString& text);

    SingleMainControllerRole role_;
    std::shared_ptr<Flow> flow_;
    std::optional<Status> status_;
    QLabel* methodLabel_;            // in methodLabelBox_
    QWidget* methodLabelBox_;        // child
    QToolButton* methodButton_;      // child
    URLField* urlLabel_;             // child
    QLabel* statusLabel_;            // in statusLabelBox_
    QWidget* statusLabelBox_;        // child
    QLineEdit* statusEditor_;        // in statusEditorBox_
    QWidget* statusEditorBox_;       // child
    QPushButton* detailToggleButton_; // child
    std::vector<std::unique_ptr<KVObservation>> selfObservations_;
};

} // namespace Quorvel
