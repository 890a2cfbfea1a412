#pragma once

#include "Quorvel/Core/FileType.h"
#include "Quorvel/Core/FlowProtocol.h"

#include <QObject>
#include <QPointer>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

class QAbstractButton;
class QToolBar;
class QToolButton;

namespace Quorvel {

class FlowFilter;
class FlowStore;

// The strip of toggle buttons under the main toolbar that narrows the flow list by protocol and
// by the response's file type: "All", the protocols, a separator, the file types. It keeps one
// standing filter per protocol and per file type, made with the first use of its group, and on
// every change of the choice writes the chosen ones into the store's regions
// "filterBarProtocol" and "filterBarFileType" and rebuilds the filtered list. The buttons'
// checked states come only from applySelection. The choice is not saved.
class FilterBarController : public QObject {
    Q_OBJECT

public:
    struct All {
        bool operator==(const All&) const = default;
    };
    // Never all three empty: that is All.
    struct NotAll {
        std::set<FlowProtocol> protocols;
        std::set<FileType> fileTypes;
        std::optional<bool> isImported;
        bool operator==(const NotAll&) const = default;
    };
    using Selection = std::variant<All, NotAll>;

    explicit FilterBarController(std::shared_ptr<FlowStore> store, QObject* parent = nullptr);
    ~FilterBarController() override;

    // The strip, fixed; whoever places it owns it.
    QToolBar* toolbar() const;
    QToolButton* allFilterButton() const { return allFilterButton_; }
    // In FlowProtocol and FileType order.
    const std::vector<QToolButton*>& protocolButtons() const { return protocolButtons_; }
    const std::vector<QToolButton*>& fileTypeButtons() const { return fileTypeButtons_; }

    const Selection& selection() const { return selection_; }
    // Stores the choice (a NotAll with nothing chosen becomes All) and applies it.
    void setSelection(Selection selection);

    // A click on a protocol or file-type button: with Ctrl held it adds or removes the button's
    // value, without it the value replaces its group's choice. Other senders change nothing.
    void toggle(QAbstractButton* sender);
    // A click on "All".
    void toggleAll();
    // Sets the buttons from the choice and writes the chosen filters into the store.
    void applySelection();

    // The standing filters, each group made on its first use and kept.
    const std::map<FlowProtocol, std::shared_ptr<FlowFilter>>& protocolFilters();
    const std::map<FileType, std::shared_ptr<FlowFilter>>& fileTypeFilters();
    const std::map<bool, std::shared_ptr<FlowFilter>>& importedFilters();

    // Inverts the Ctrl rule of `toggle`.
    bool multiSelectByDefault() const { return multiSelectByDefault_; }
    void setMultiSelectByDefault(bool value) { multiSelectByDefault_ = value; }

private:
    QToolButton* makeButton(const QString& title);

    QPointer<QToolBar> toolbar_;
    QToolButton* allFilterButton_ = nullptr; // in the toolbar
    std::vector<QToolButton*> protocolButtons_;
    std::vector<QToolButton*> fileTypeButtons_;
    const std::shared_ptr<FlowStore> store_;
    std::map<FlowProtocol, std::shared_ptr<FlowFilter>> protocolFilters_;
    std::map<FileType, std::shared_ptr<FlowFilter>> fileTypeFilters_;
    std::map<bool, std::shared_ptr<FlowFilter>> importedFilters_;
    Selection selection_ = All{};
    bool multiSelectByDefault_ = false;
};

} // namespace Quorvel
