#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateEditor.h"

#include "Quorvel/Util/ControlFactories.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QValidator>
#include <QVBoxLayout>

#include <algorithm>

namespace Quorvel {

namespace {

using Template = FlowPredicateRowTemplate;

constexpr int indentPerLevel = 18;

// Digits only, up to the template's maximum; an empty field reads as 0.
class DigitsValidator : public QValidator {
public:
    DigitsValidator(std::int64_t maximum, QObject* parent) : QValidator(parent), maximum_(maximum) {}
    State validate(QString& input, int&) const override {
        if (input.isEmpty()) return Intermediate;
        if (!std::all_of(input.begin(), input.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })) return Invalid;
        bool ok = false;
        const qulonglong value = input.toULongLong(&ok);
        return ok && value <= static_cast<qulonglong>(maximum_) ? Acceptable : Invalid;
    }

private:
    std::int64_t maximum_;
};

const std::vector<std::pair<QString, Predicate::CompoundType>>& compoundTitles() {
    static const std::vector<std::pair<QString, Predicate::CompoundType>> titles{
        {QStringLiteral("All"), Predicate::CompoundType::andPredicate},
        {QStringLiteral("None"), Predicate::CompoundType::notPredicate},
        {QStringLiteral("Any"), Predicate::CompoundType::orPredicate},
    };
    return titles;
}

QString defaultValue(const Template& rowTemplate) {
    switch (rowTemplate.valueKind) {
    case Template::ValueKind::text: return {};
    case Template::ValueKind::integer: return QStringLiteral("0");
    case Template::ValueKind::choice: return rowTemplate.choices.value(0);
    }
    return {};
}

QString valueText(const PredicateValue& value) {
    if (value.isText()) return QString::fromUtf8(value.textValue().data(), static_cast<qsizetype>(value.textValue().size()));
    return QString::number(value.integerValue());
}

} // namespace

FlowPredicateEditorDelegate::~FlowPredicateEditorDelegate() = default;

struct FlowPredicateEditor::Node {
    bool isCompound = false;
    Predicate::CompoundType compoundType = Predicate::CompoundType::andPredicate;
    std::vector<std::unique_ptr<Node>> children;
    Node* parent = nullptr;
    std::size_t attribute = 0;
    std::size_t operatorIndex = 0;
    QString value;

    int comparisonCount() const {
        if (!isCompound) return 1;
        int count = 0;
        for (const auto& child : children) count += child->comparisonCount();
        return count;
    }
};

// One row's controls over its node. Its controls change the node in place; structural changes
// go through the editor, which rebuilds the rows.
class FlowPredicateEditor::Row : public QWidget {
public:
    Row(FlowPredicateEditor& editor, Node& node, int depth) : QWidget(editor.content_), editor_(editor), node_(node) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(4 + depth * indentPerLevel, 2, 4, 2);
        layout->setSpacing(6);
        if (node.isCompound) {
            auto* type = new QComboBox(this);
            type->setObjectName(QStringLiteral("compoundType"));
            for (const auto& [title, compoundType] : compoundTitles()) {
                type->addItem(title, static_cast<int>(compoundType));
                if (compoundType == node.compoundType) type->setCurrentIndex(type->count() - 1);
            }
            connect(type, &QComboBox::activated, this, [this, type](int index) {
                node_.compoundType = static_cast<Predicate::CompoundType>(type->itemData(index).toInt());
                editor_.userChanged();
            });
            layout->addWidget(type);
            layout->addWidget(makeLabel(QStringLiteral("of the following are true"), ControlSize::regular, this));
        } else {
            attributeButton_ = new QComboBox(this);
            attributeButton_->setObjectName(QStringLiteral("attribute"));
            for (const auto& attribute : editor.attributes_) attributeButton_->addItem(attribute.title);
            attributeButton_->setCurrentIndex(static_cast<int>(node.attribute));
            connect(attributeButton_, &QComboBox::activated, this, [this](int index) { attributeChosen(index); });
            operatorButton_ = new QComboBox(this);
            operatorButton_->setObjectName(QStringLiteral("operator"));
            // Narrow windows shorten the pop-ups rather than push the row's buttons out of sight.
            for (QComboBox* box : {attributeButton_, operatorButton_}) {
                box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
                box->setMinimumContentsLength(box == attributeButton_ ? 9 : 10);
                box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
            }
            connect(operatorButton_, &QComboBox::activated, this, [this](int index) { operatorChosen(index); });
            layout->addWidget(attributeButton_, 3);
            layout->addWidget(operatorButton_, 2);
            valueSlot_ = new QHBoxLayout;
            valueSlot_->setContentsMargins(0, 0, 0, 0);
            layout->addLayout(valueSlot_, 4);
            fillOperators();
            makeValueControl();
        }
        layout->addStretch(node.isCompound ? 1 : 0);
        if (node.parent) {
            auto* remove = new QPushButton(QStringLiteral("\u2212"), this);
            remove->setObjectName(QStringLiteral("removeRow"));
            remove->setFixedWidth(28);
            remove->setEnabled(editor.canRemove(node));
            connect(remove, &QPushButton::clicked, this, [this] { editor_.removeRow(node_); });
            layout->addWidget(remove);
        }
        auto* add = new QPushButton(QStringLiteral("+"), this);
        add->setObjectName(QStringLiteral("addRow"));
        add->setFixedWidth(28);
        add->setToolTip(QStringLiteral("Add a condition; with Alt, a group of conditions"));
        connect(add, &QPushButton::clicked, this, [this] {
            editor_.addRow(node_, QGuiApplication::keyboardModifiers().testFlag(Qt::AltModifier));
        });
        layout->addWidget(add);
    }

private:
    const FlowPredicateAttribute& attribute() const { return editor_.attributes_[node_.attribute]; }
    const Template& rowTemplate() const { return *attribute().operators[node_.operatorIndex].second; }

    void fillOperators() {
        operatorButton_->clear();
        for (const auto& [type, rowTemplate] : attribute().operators) operatorButton_->addItem(flowPredicateOperatorTitle(type));
        operatorButton_->setCurrentIndex(static_cast<int>(node_.operatorIndex));
    }

    void makeValueControl() {
        delete valueControl_;
        const Template& current = rowTemplate();
        if (current.valueKind == Template::ValueKind::choice) {
            auto* choices = new QComboBox(this);
            choices->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            choices->setMinimumContentsLength(6);
            choices->addItems(current.choices);
            choices->setCurrentIndex(std::max<qsizetype>(0, current.choices.indexOf(node_.value)));
            connect(choices, &QComboBox::activated, this, [this, choices](int index) {
                node_.value = choices->itemText(index);
                editor_.userChanged();
            });
            valueControl_ = choices;
        } else {
            auto* field = new QLineEdit(node_.value, this);
            field->setMinimumWidth(64);
            if (current.valueKind == Template::ValueKind::integer)
                field->setValidator(new DigitsValidator(current.maximum, field));
            connect(field, &QLineEdit::textEdited, this, [this](const QString& text) {
                node_.value = text;
                editor_.userChanged();
            });
            valueControl_ = field;
        }
        valueControl_->setObjectName(QStringLiteral("value"));
        valueSlot_->addWidget(valueControl_, 1);
    }

    // A value carries over to another control only when it fits there.
    void keepValueIfItFits(const Template& previous) {
        const Template& current = rowTemplate();
        const bool fits = previous.valueKind == current.valueKind &&
                          (current.valueKind != Template::ValueKind::choice || current.choices.contains(node_.value)) &&
                          (current.valueKind != Template::ValueKind::integer ||
                           node_.value.toULongLong() <= static_cast<qulonglong>(current.maximum));
        if (!fits) node_.value = defaultValue(current);
    }

    void attributeChosen(int index) {
        if (index < 0 || static_cast<std::size_t>(index) == node_.attribute) return;
        const Template& previous = rowTemplate();
        node_.attribute = static_cast<std::size_t>(index);
        node_.operatorIndex = 0;
        keepValueIfItFits(previous);
        fillOperators();
        makeValueControl();
        editor_.userChanged();
    }

    void operatorChosen(int index) {
        if (index < 0 || static_cast<std::size_t>(index) == node_.operatorIndex) return;
        const Template& previous = rowTemplate();
        node_.operatorIndex = static_cast<std::size_t>(index);
        if (&previous != &rowTemplate()) {
            keepValueIfItFits(previous);
            makeValueControl();
        }
        editor_.userChanged();
    }

    FlowPredicateEditor& editor_;
    Node& node_;
    QComboBox* attributeButton_ = nullptr;
    QComboBox* operatorButton_ = nullptr;
    QHBoxLayout* valueSlot_ = nullptr;
    QWidget* valueControl_ = nullptr;
};

FlowPredicateEditor::FlowPredicateEditor(RowTemplateSet set, QWidget* parent)
    : QScrollArea(parent), set_(set), attributes_(flowPredicateAttributes(set)) {

    setFrameShape(QFrame::StyledPanel);
    setWidgetResizable(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget;
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(0);
    notice_ = makeLabel(unshownConditionsNotice(), ControlSize::small, content_);
    notice_->setWordWrap(true);
    notice_->setContentsMargins(8, 4, 8, 4);
    notice_->setForegroundRole(QPalette::PlaceholderText);
    notice_->hide();
    layout->addWidget(notice_);
    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    layout->addLayout(rowsLayout_);
    layout->addStretch(1);
    setWidget(content_);
    clear();
}

QSize FlowPredicateEditor::minimumSizeHint() const {
    const int width = content_->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width() + 2 * frameWidth();
    return {width, QScrollArea::minimumSizeHint().height()};
}

bool FlowPredicateEditor::eventFilter(QObject* watched, QEvent* event) {
    // Rows came, went or changed their controls: the width they need may have changed with them.
    if (watched == content_ && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

void FlowPredicateEditor::clear() {
    root_ = std::make_unique<Node>();
    root_->isCompound = true;
    auto first = makeComparisonNode();
    first->parent = root_.get();
    root_->children.push_back(std::move(first));
    storedPredicate_.reset();
    notice_->hide();
    rebuildRows();
}

FlowPredicateEditor::~FlowPredicateEditor() = default;

const QString& FlowPredicateEditor::unshownConditionsNotice() {
    static const QString notice =
        QStringLiteral("Some conditions cannot be shown here and are kept; changing the conditions removes them.");
    return notice;
}

std::unique_ptr<FlowPredicateEditor::Node> FlowPredicateEditor::makeComparisonNode() const {
    auto node = std::make_unique<Node>();
    node->value = defaultValue(*attributes_.front().operators.front().second);
    return node;
}

void FlowPredicateEditor::rebuildRows() {
    for (Row* row : rows_) {
        row->hide();
        rowsLayout_->removeWidget(row);
        // A row may be rebuilt from inside one of its own buttons' signals.
        row->deleteLater();
    }
    rows_.clear();
    addRows(*root_, 0);
    for (Row* row : rows_) rowsLayout_->addWidget(row);
}

void FlowPredicateEditor::addRows(Node& node, int depth) {
    rows_.push_back(new Row(*this, node, depth));
    for (const auto& child : node.children) addRows(*child, depth + 1);
}

std::vector<QWidget*> FlowPredicateEditor::rowWidgets() const { return {rows_.begin(), rows_.end()}; }

void FlowPredicateEditor::userChanged() {
    storedPredicate_.reset();
    notice_->hide();
    if (delegate_) delegate_->flowPredicateEditorDidEdit(*this);
    emit edited();
}

bool FlowPredicateEditor::canRemove(const Node& node) const {
    return node.parent && root_->comparisonCount() - node.comparisonCount() >= 1;
}

void FlowPredicateEditor::addRow(Node& after, bool compound) {
    std::unique_ptr<Node> added;
    if (compound) {
        added = std::make_unique<Node>();
        added->isCompound = true;
        auto child = makeComparisonNode();
        child->parent = added.get();
        added->children.push_back(std::move(child));
    } else {
        added = makeComparisonNode();
    }
    if (after.isCompound) {
        added->parent = &after;
        after.children.insert(after.children.begin(), std::move(added));
    } else {
        Node& parent = *after.parent;
        added->parent = &parent;
        const auto place = std::find_if(parent.children.begin(), parent.children.end(),
                                        [&](const auto& child) { return child.get() == &after; });
        parent.children.insert(place + 1, std::move(added));
    }
    rebuildRows();
    userChanged();
}

void FlowPredicateEditor::removeRow(Node& node) {
    if (!canRemove(node)) return;
    Node* current = &node;
    // A nested group goes with its last row.
    while (current->parent && current->parent != root_.get() && current->parent->children.size() == 1)
        current = current->parent;
    auto& siblings = current->parent->children;
    siblings.erase(std::find_if(siblings.begin(), siblings.end(), [&](const auto& child) { return child.get() == current; }));
    rebuildRows();
    userChanged();
}

std::unique_ptr<FlowPredicateEditor::Node> FlowPredicateEditor::loadNode(const Predicate& predicate, bool& dropped) const {
    if (const auto* compound = predicate.asCompound()) {
        auto node = std::make_unique<Node>();
        node->isCompound = true;
        node->compoundType = compound->type;
        for (const Predicate& sub : compound->subpredicates) {
            if (auto child = loadNode(sub, dropped)) {
                child->parent = node.get();
                node->children.push_back(std::move(child));
            }
        }
        if (node->children.empty()) {
            dropped = true;
            return nullptr;
        }
        return node;
    }
    const Predicate::Comparison& comparison = *predicate.asComparison();
    if (!comparison.left().isKeyPath() || comparison.right().isKeyPath()) {
        dropped = true;
        return nullptr;
    }
    const auto attribute = std::find_if(attributes_.begin(), attributes_.end(), [&](const FlowPredicateAttribute& candidate) {
        return candidate.keyPath == comparison.left().keyPath();
    });
    const auto operatorIndex =
        attribute == attributes_.end() ? std::nullopt : attribute->operatorIndex(comparison.operatorType());
    if (!operatorIndex) {
        dropped = true;
        return nullptr;
    }
    const Template& rowTemplate = *attribute->operators[*operatorIndex].second;
    const PredicateValue& value = comparison.right().constantValue();
    if (!rowTemplate.accepts(value) || comparison.modifier() != rowTemplate.modifier ||
        comparison.options().caseInsensitive != rowTemplate.caseInsensitive || comparison.options().diacriticInsensitive) {
        dropped = true;
        return nullptr;
    }
    auto node = std::make_unique<Node>();
    node->attribute = static_cast<std::size_t>(attribute - attributes_.begin());
    node->operatorIndex = *operatorIndex;
    node->value = valueText(value);
    return node;
}

void FlowPredicateEditor::setPredicate(const Predicate& predicate) {
    const Predicate compound = predicate.isCompound() ? predicate : Predicate::andPredicate({predicate});
    bool dropped = false;
    auto root = std::make_unique<Node>();
    root->isCompound = true;
    root->compoundType = compound.asCompound()->type;
    for (const Predicate& sub : compound.asCompound()->subpredicates) {
        if (auto child = loadNode(sub, dropped)) {
            child->parent = root.get();
            root->children.push_back(std::move(child));
        }
    }
    const bool storedIsEmpty = compound.asCompound()->subpredicates.empty();
    if (root->children.empty()) {
        auto first = makeComparisonNode();
        first->parent = root.get();
        root->children.push_back(std::move(first));
    }
    root_ = std::move(root);
    // A condition without comparisons is kept as it is too, so that its owner can refuse it
    // rather than find a row the user never made.
    storedPredicate_ = dropped || storedIsEmpty ? std::optional<Predicate>(compound) : std::nullopt;
    notice_->setVisible(dropped);
    rebuildRows();
}

std::optional<Predicate> FlowPredicateEditor::predicateOf(const Node& node) const {
    if (node.isCompound) {
        std::vector<Predicate> subpredicates;
        for (const auto& child : node.children)
            if (auto sub = predicateOf(*child)) subpredicates.push_back(std::move(*sub));
        return Predicate::compound(node.compoundType, std::move(subpredicates));
    }
    const FlowPredicateAttribute& attribute = attributes_[node.attribute];
    const auto& [operatorType, rowTemplate] = attribute.operators[node.operatorIndex];
    const PredicateValue value = rowTemplate->valueKind == Template::ValueKind::integer
                                     ? PredicateValue::integer(static_cast<std::int64_t>(node.value.toULongLong()))
                                     : PredicateValue::text(node.value.toStdString());
    return Predicate::comparison(Predicate::Expression::keyPath(attribute.keyPath), operatorType,
                                 Predicate::Expression::constant(value), rowTemplate->modifier,
                                 Predicate::Options{rowTemplate->caseInsensitive, false});
}

Predicate FlowPredicateEditor::predicate() const {
    if (storedPredicate_) return *storedPredicate_;
    return *predicateOf(*root_);
}

bool FlowPredicateEditor::hasComparison(const Predicate& predicate) {
    if (const auto* compound = predicate.asCompound())
        return std::any_of(compound->subpredicates.begin(), compound->subpredicates.end(),
                           [](const Predicate& sub) { return hasComparison(sub); });
    return true;
}

} // namespace Quorvel
