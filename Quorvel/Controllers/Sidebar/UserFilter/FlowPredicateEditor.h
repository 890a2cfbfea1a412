#pragma once

#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateRowTemplates.h"
#include "Quorvel/Core/Predicate.h"

#include <QScrollArea>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace Quorvel {

class FlowPredicateEditor;

// Told after every change the user makes to the rows: a row added or removed, a choice made, a
// keystroke in a value. Never when the owner loads a predicate.
class FlowPredicateEditorDelegate {
public:
    virtual ~FlowPredicateEditorDelegate();
    virtual void flowPredicateEditorDidEdit(FlowPredicateEditor& editor) = 0;
};

// The condition builder of rules and saved filters: a compound root row ("All", "Any" or "None"
// of the following are true) above indented rows that compare a flow attribute with a value, and
// nested compound rows. The user sees titles ("URL host"); the predicate it reads and writes names
// flow key paths ("request.url.host"). It never holds an empty compound: the last comparison
// cannot be removed, and a nested compound goes with its last row.
//
// A stored predicate may hold comparisons the rows cannot show (another key path, an operator or
// a value this set does not offer). They are never dropped silently: the editor shows what it can
// with a notice, and reads back the stored predicate until the user changes a row.
class FlowPredicateEditor : public QScrollArea {
    Q_OBJECT
public:
    using RowTemplateSet = FlowPredicateRowTemplateSet;

    // Starts with the root row and one comparison row made from the set's first attribute.
    explicit FlowPredicateEditor(RowTemplateSet set, QWidget* parent = nullptr);
    ~FlowPredicateEditor() override;

    RowTemplateSet rowTemplateSet() const { return set_; }

    // The compound predicate the rows describe, or the stored one while it is kept.
    Predicate predicate() const;
    // Loads a compound predicate (a comparison alone is taken as the only row of an "All" root).
    void setPredicate(const Predicate& predicate);
    // Back to the root row and one fresh comparison row.
    void clear();
    // Whether a loaded predicate is kept because the rows cannot show all of it.
    bool keepsStoredPredicate() const { return storedPredicate_.has_value(); }

    // Not owned: the owner clears it before it goes, or outlives the editor.
    FlowPredicateEditorDelegate* delegate() const { return delegate_; }
    void setDelegate(FlowPredicateEditorDelegate* delegate) { delegate_ = delegate; }

    // The rows shown, root first, in order (tests and the rule window's layout use them). Each
    // row's controls are named "compoundType", "attribute", "operator", "value", "removeRow" and
    // "addRow".
    std::vector<QWidget*> rowWidgets() const;
    QLabel* noticeLabel() const { return notice_; }

    // Whether a predicate tests anything: true when some comparison is in it at any depth. One
    // without any matches every flow.
    static bool hasComparison(const Predicate& predicate);

    static const QString& unshownConditionsNotice();

    // As wide as the rows need, with room for the vertical scroller: the rows never scroll
    // sideways, so a narrower editor would cut off their ends.
    QSize minimumSizeHint() const override;

signals:
    void edited();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Node;
    class Row;

    void rebuildRows();
    void addRows(Node& node, int depth);
    void userChanged();
    void addRow(Node& after, bool compound);
    void removeRow(Node& node);
    bool canRemove(const Node& node) const;
    std::unique_ptr<Node> makeComparisonNode() const;
    std::unique_ptr<Node> loadNode(const Predicate& predicate, bool& dropped) const;
    std::optional<Predicate> predicateOf(const Node& node) const;

    RowTemplateSet set_;
    const std::vector<FlowPredicateAttribute>& attributes_;
    FlowPredicateEditorDelegate* delegate_ = nullptr; // not owned
    std::unique_ptr<Node> root_;
    std::optional<Predicate> storedPredicate_;
    QWidget* content_;
    QVBoxLayout* rowsLayout_;
    QLabel* notice_;
    std::vector<Row*> rows_;
};

} // namespace Quorvel
