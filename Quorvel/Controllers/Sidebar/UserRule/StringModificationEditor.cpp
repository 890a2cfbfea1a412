#include "Quorvel/Controllers/Sidebar/UserRule/StringModificationEditor.h"

#include "Quorvel/Util/ControlFactories.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace Quorvel {

namespace {

using Case = StringModification::Case;

struct CaseLook {
    Case kind;
    QString title;
    QString patternLabel;
    QString patternPlaceholder;
    QString replacementLabel;
    QString replacementPlaceholder;
};

const std::vector<CaseLook>& caseLooks() {
    static const std::vector<CaseLook> looks{
        {Case::keyword, QStringLiteral("Find and Replace"), QStringLiteral("Find:"), QStringLiteral("Keyword"),
         QStringLiteral("Replace With:"), QStringLiteral("Replacement")},
        {Case::regex, QStringLiteral("Replace Regex Matches"), QStringLiteral("Pattern:"),
         QStringLiteral("Regular Expression Pattern"), QStringLiteral("Template:"), QStringLiteral("Substitution Template")},
        {Case::urlPattern, QStringLiteral("Match and Stringify URL Patterns"), QStringLiteral("Match Pattern:"),
         QStringLiteral("Example: /items/:page"), QStringLiteral("Stringify Pattern:"),
         QStringLiteral("Example: /items?p=:page")},
        {Case::arbitrary, QStringLiteral("Set to Arbitrary Value:"), {}, {}, {}, {}},
    };
    return looks;
}

const CaseLook& lookOf(Case kind) {
    for (const CaseLook& look : caseLooks())
        if (look.kind == kind) return look;
    return caseLooks().front();
}

QLabel* makeLineLabel(QWidget* parent) {
    QLabel* label = makeLabel({}, ControlSize::regular, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// The width of the longest label text the offered cases put on either line, so that the fields
// of the two lines start together whichever case is chosen and no label loses its start.
int lineLabelWidth(QLabel* label, const std::set<Case>& excludedCases) {
    const QString shown = label->text();
    int width = 0;
    for (const CaseLook& look : caseLooks()) {
        if (excludedCases.contains(look.kind)) continue;
        for (const QString& text : {look.patternLabel, look.replacementLabel}) {
            label->setText(text);
            width = std::max(width, label->sizeHint().width());
        }
    }
    label->setText(shown);
    return width;
}

std::string utf8(const QString& text) { return text.toStdString(); }
QString qText(const std::string& text) { return QString::fromStdString(text); }

} // namespace

StringModificationEditorDelegate::~StringModificationEditorDelegate() = default;

StringModificationEditor::StringModificationEditor(std::set<Case> excludedCases, StringModificationEditorDelegate* delegate,
                                                   QWidget* parent)
    : QWidget(parent) {
    caseSelectionButton_ = new QComboBox(this);
    for (const CaseLook& look : caseLooks())
        if (!excludedCases.contains(look.kind)) caseSelectionButton_->addItem(look.title, static_cast<int>(look.kind));
    patternLabel_ = makeLineLabel(this);
    patternInputField_ = new QLineEdit(this);
    caseInsensitiveCheckBox_ = makeCheckbox(QStringLiteral("Case Insensitive"), ControlSize::regular, std::nullopt, this);
    replacementLabel_ = makeLineLabel(this);
    replacementField_ = new QLineEdit(this);

    patternLine_ = new QWidget(this);
    auto* pattern = new QHBoxLayout(patternLine_);
    pattern->setContentsMargins(0, 0, 0, 0);
    pattern->addWidget(patternLabel_);
    pattern->addWidget(patternInputField_, 1);
    pattern->addWidget(caseInsensitiveCheckBox_);
    auto* replacementLine = new QWidget(this);
    auto* replacement = new QHBoxLayout(replacementLine);
    replacement->setContentsMargins(0, 0, 0, 0);
    replacement->addWidget(replacementLabel_);
    replacement->addWidget(replacementField_, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(caseSelectionButton_, 0, Qt::AlignLeft);
    layout->addWidget(patternLine_);
    layout->addWidget(replacementLine);
    // A floor, not a minimum of the view's own: that would replace the lines' needs.
    layout->addStrut(400);
    const int labelWidth = lineLabelWidth(patternLabel_, excludedCases);
    patternLabel_->setMinimumWidth(labelWidth);
    replacementLabel_->setMinimumWidth(labelWidth);

    connect(caseSelectionButton_, &QComboBox::activated, this, [this] { caseSelectionChanged(); });
    connect(caseInsensitiveCheckBox_, &QCheckBox::clicked, this, [this] { tellDelegate(); });
    connect(patternInputField_, &QLineEdit::textEdited, this, [this] { tellDelegate(); });
    connect(replacementField_, &QLineEdit::textEdited, this, [this] { tellDelegate(); });
    caseSelectionButton_->setCurrentIndex(0);
    caseSelectionChanged();
    delegate_ = delegate;
}

std::optional<Case> StringModificationEditor::selectedCase() const {
    if (caseSelectionButton_->currentIndex() < 0) return std::nullopt;
    return static_cast<Case>(caseSelectionButton_->currentData().toInt());
}

void StringModificationEditor::tellDelegate() {
    if (delegate_) delegate_->stringModificationEditorDidChange(*this);
}

void StringModificationEditor::caseSelectionChanged() {
    const auto kind = selectedCase();
    if (!kind) return;
    const CaseLook& look = lookOf(*kind);
    const bool arbitrary = *kind == Case::arbitrary;
    patternLine_->setVisible(!arbitrary);
    replacementLabel_->setVisible(!arbitrary);
    if (!arbitrary) {
        patternLabel_->setText(look.patternLabel);
        patternInputField_->setPlaceholderText(look.patternPlaceholder);
        replacementLabel_->setText(look.replacementLabel);
    }
    caseInsensitiveCheckBox_->setVisible(*kind == Case::keyword || *kind == Case::regex);
    replacementField_->setPlaceholderText(look.replacementPlaceholder);
    tellDelegate();
}

std::optional<StringModification> StringModificationEditor::stringModification() {
    const auto kind = selectedCase();
    if (!kind) return std::nullopt;
    const std::string pattern = utf8(patternInputField_->text());
    const std::string replacement = utf8(replacementField_->text());
    const bool caseInsensitive = caseInsensitiveCheckBox_->isChecked();
    switch (*kind) {
    case Case::keyword:
        if (pattern.empty()) {
            editingErrorMessage_ = QStringLiteral("The keyword cannot be empty.");
            return std::nullopt;
        }
        return StringModification::keyword(pattern, replacement, caseInsensitive);
    case Case::regex: {
        auto expression = RegularExpression::make(
            pattern, caseInsensitive ? RegularExpression::Options{RegularExpression::caseInsensitive} : RegularExpression::Options{0});
        if (!expression) {
            editingErrorMessage_ = QStringLiteral("Invalid regular expression pattern.");
            return std::nullopt;
        }
        return StringModification::regex(std::move(*expression), replacement);
    }
    case Case::urlPattern: {
        auto match = URLPattern::compile(pattern);
        if (!match) {
            editingErrorMessage_ = QStringLiteral("Invalid URL pattern for matching");
            return std::nullopt;
        }
        auto stringify = URLPattern::compile(replacement);
        if (!stringify) {
            editingErrorMessage_ = QStringLiteral("Invalid URL pattern for stringifying");
            return std::nullopt;
        }
        return StringModification::urlPattern(std::move(*match), std::move(*stringify));
    }
    case Case::arbitrary:
        return StringModification::arbitrary(replacement);
    }
    return std::nullopt;
}

void StringModificationEditor::setStringModification(const std::optional<StringModification>& modification) {
    const int index = modification ? caseSelectionButton_->findData(static_cast<int>(modification->modificationCase())) : -1;
    caseSelectionButton_->setCurrentIndex(index);
    QString pattern;
    QString replacement;
    bool caseInsensitive = false;
    if (modification) {
        std::visit(
            [&](const auto& value) {
                using Value = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, StringModification::Keyword>) {
                    pattern = qText(value.keyword);
                    replacement = qText(value.replacement);
                    caseInsensitive = value.isCaseInsensitive;
                } else if constexpr (std::is_same_v<Value, StringModification::Regex>) {
                    pattern = qText(value.expression.pattern());
                    replacement = qText(value.replacementTemplate);
                    caseInsensitive = (value.expression.options() & RegularExpression::caseInsensitive) != 0;
                } else if constexpr (std::is_same_v<Value, StringModification::UrlPattern>) {
                    pattern = qText(value.matchPattern.patternString());
                    replacement = qText(value.templatePattern.patternString());
                } else {
                    replacement = qText(value.value);
                }
            },
            modification->value());
    }
    patternInputField_->setText(pattern);
    replacementField_->setText(replacement);
    caseInsensitiveCheckBox_->setChecked(caseInsensitive);
    caseSelectionChanged();
}

} // namespace Quorvel
