/*
 * Shows the four anticache switches as check boxes, each with the headers it concerns listed
 * beneath. The lists are made from the rule's own constants, so the text follows what the rule
 * does. The array index ties everything together: rows, boxes, content and setContent must keep
 * the same order. The delegate is told of clicks, whether on a box or its list, but not of values
 * set through setContent.
 */
#include "Quorvel/Controllers/Sidebar/UserRule/Anticache/AnticacheRuleEditor.h"

#include "Quorvel/Util/ControlFactories.h"

#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

QString listText(const AnticacheRule::HeaderNames& names) {
    QStringList pieces;
    // A string view need not end in a null character, so its size is passed along.
    for (std::string_view name : names) pieces << QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    return pieces.join(QStringLiteral(", "));
}

QString listText(const AnticacheRule::HeaderValues& pairs) {
    QStringList pieces;
    for (const auto& [name, value] : pairs)
        pieces << QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())) + QStringLiteral(": ") +
                      QString::fromLatin1(value.data(), static_cast<qsizetype>(value.size()));
    return pieces.join(QStringLiteral(", "));
}

// The header list after a box's title: secondary text that toggles the box like its title does.
class HeaderListLabel : public QLabel {
public:
    HeaderListLabel(const QString& text, QCheckBox* box, QWidget* parent) : QLabel(text, parent), box_(box) {
        setForegroundRole(QPalette::PlaceholderText);
        setFont(Fonts::systemFont(ControlSize::regular));
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A release outside the label does nothing, so a press can be called off by dragging away.
        // click() is used rather than setChecked because it emits clicked, which the editor
        // listens to, and because it leaves a disabled box alone.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) box_->click();
    }

private:
    QCheckBox* box_;
};

// Where a check box's title begins, from the box's left edge.
int titleIndent(QCheckBox* box) {
    // The indent is asked of the style, as the size of the indicator and its gap differ between
    // styles.
    QStyleOptionButton option;
    option.initFrom(box);
    return box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box).left();
}

} // namespace

AnticacheRuleEditor::AnticacheRuleEditor(QWidget* parent) : QWidget(parent) {
    // The order here is the order of Content's constructor arguments, on which content() relies.
    const std::array<std::pair<QString, QString>, 4> rows{{
        {QStringLiteral("Remove the request headers"), listText(AnticacheRule::requestHeadersToRemove())},
        {QStringLiteral("Add the requests headers"), listText(AnticacheRule::requestHeadersToAdd())},
        {QStringLiteral("Remove the response headers"), listText(AnticacheRule::responseHeadersToRemove())},
        {QStringLiteral("Add the response headers"), listText(AnticacheRule::responseHeadersToAdd())},
    }};
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (std::size_t index = 0; index < rows.size(); ++index) {
        checkBoxes_[index] = makeCheckbox(rows[index].first + QStringLiteral(": "), ControlSize::regular, std::nullopt, this);
        checkBoxes_[index]->setChecked(true);
        headerLists_[index] = new HeaderListLabel(rows[index].second, checkBoxes_[index], this);
        // The list under its title, where the title's text begins: beside it, most titles and
        // lists together are wider than the window.
        headerLists_[index]->setContentsMargins(titleIndent(checkBoxes_[index]), 0, 0, 0);
        layout->addWidget(checkBoxes_[index], 0, Qt::AlignLeft);
        layout->addWidget(headerLists_[index], 0, Qt::AlignLeft);
        // The gap goes between rows only: three gaps for four rows, none after the last.
        if (index + 1 < rows.size()) layout->addSpacing(4);
        // clicked is emitted for user clicks and click(), not for setChecked, so filling the
        // editor from code is not reported as an edit.
        connect(checkBoxes_[index], &QCheckBox::clicked, this, [this] { tellDelegate(); });
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// There is always a content, even with all boxes off; the optional is never empty here.
std::optional<AnticacheRule::Content> AnticacheRuleEditor::content() {
    return AnticacheRule::Content(checkBoxes_[0]->isChecked(), checkBoxes_[1]->isChecked(), checkBoxes_[2]->isChecked(),
                                  checkBoxes_[3]->isChecked());
}

void AnticacheRuleEditor::setContent(const std::optional<Content>& content) {
    // No content means all four on. This is spelled out because a default Content has all four
    // off.
    const std::array<bool, 4> flags = content ? std::array<bool, 4>{content->removesRequestHeaders, content->addsRequestHeaders,
                                                                    content->removesResponseHeaders, content->addsResponseHeaders}
                                              : std::array<bool, 4>{true, true, true, true};
    for (std::size_t index = 0; index < flags.size(); ++index) checkBoxes_[index]->setChecked(flags[index]);
}

} // namespace Quorvel
