#include "Quorvel/Controllers/Sidebar/UserRule/URLRewrite/URLRewriteRuleContentEditor.h"

#include "Quorvel/Util/ControlFactories.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

using Target = URLRewriteRule::Content::RewriteTarget;

struct TargetRow {
    QString title;
    Target target;
    QString example;
};

// Every example is a part of http://www.example.com:8080/foo/bar?name=value.
const std::vector<TargetRow>& targetRows() {
    static const std::vector<TargetRow> rows{
        {QStringLiteral("URL"), Target::url, QStringLiteral("http://www.example.com:8080/foo/bar?name=value")},
        {QStringLiteral("Path Name"), Target::urlPathName, QStringLiteral("/foo/bar")},
        {QStringLiteral("Path"), Target::urlPath, QStringLiteral("/foo/bar?name=value")},
        {QStringLiteral("Host"), Target::urlHost, QStringLiteral("www.example.com:8080")},
        {QStringLiteral("Host Name"), Target::urlHostName, QStringLiteral("www.example.com")},
        {QStringLiteral("Query String"), Target::urlSearch, QStringLiteral("?name=value")},
    };
    return rows;
}

} // namespace

URLRewriteRuleContentEditor::URLRewriteRuleContentEditor(QWidget* parent)
    : QWidget(parent),
      rewriteTargetSelectionButton_(new QComboBox(this)),
      targetExampleLabel_(makeLabel({}, ControlSize::small, this)),
      stringModificationEditor_(new StringModificationEditor({StringModification::Case::urlPattern}, nullptr, this)) {
    for (const TargetRow& row : targetRows()) rewriteTargetSelectionButton_->addItem(row.title, static_cast<int>(row.target));
    rewriteTargetSelectionButton_->setCurrentIndex(0);
    targetExampleLabel_->setForegroundRole(QPalette::PlaceholderText);
    targetExampleLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // The example goes under the pop-up: beside it, the whole URL would not fit the window's
    // width.
    auto* targetLine = new QGridLayout;
    targetLine->setVerticalSpacing(2);
    targetLine->addWidget(makeLabel(QStringLiteral("Rewrite:"), ControlSize::regular, this), 0, 0);
    targetLine->addWidget(rewriteTargetSelectionButton_, 0, 1, Qt::AlignLeft);
    targetLine->addWidget(targetExampleLabel_, 1, 1);
    targetLine->setColumnStretch(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addLayout(targetLine);
    layout->addWidget(stringModificationEditor_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    rewriteTargetSelectionChanged();
    stringModificationEditor_->setEditorDelegate(this);
    connect(rewriteTargetSelectionButton_, &QComboBox::activated, this, [this] { rewriteTargetSelectionChanged(); });
}

URLRewriteRuleContentEditor::~URLRewriteRuleContentEditor() { stringModificationEditor_->setEditorDelegate(nullptr); }

void URLRewriteRuleContentEditor::stringModificationEditorDidChange(StringModificationEditor&) { tellDelegate(); }

void URLRewriteRuleContentEditor::rewriteTargetSelectionChanged() {
    const int index = rewriteTargetSelectionButton_->currentIndex();
    if (index < 0) return;
    targetExampleLabel_->setText(QStringLiteral("Example: ") + targetRows()[static_cast<std::size_t>(index)].example);
    tellDelegate();
}

std::optional<URLRewriteRule::Content> URLRewriteRuleContentEditor::content() {
    auto modification = stringModificationEditor_->stringModification();
    if (!modification) {
        setEditingErrorMessage(stringModificationEditor_->editingErrorMessage());
        return std::nullopt;
    }
    const int index = rewriteTargetSelectionButton_->currentIndex();
    if (index < 0) return std::nullopt;
    return URLRewriteRule::Content(targetRows()[static_cast<std::size_t>(index)].target, std::move(*modification));
}

void URLRewriteRuleContentEditor::setContent(const std::optional<Content>& content) {
    const int index = content ? rewriteTargetSelectionButton_->findData(static_cast<int>(content->target)) : -1;
    rewriteTargetSelectionButton_->setCurrentIndex(std::max(index, 0));
    rewriteTargetSelectionChanged();
    stringModificationEditor_->setStringModification(content ? std::optional(content->modification) : std::nullopt);
}

} // namespace Quorvel
