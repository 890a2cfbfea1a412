/*
 * Lays out the rows of an inspector table. A line places its key label and its selectable value by
 * hand, and a vertical layout stacks the lines. A line's height depends on its width, so measuring
 * and placing share one split into columns. The typed table in the header makes its lines through
 * addLine and later runs them through showLine, with a null text for a key that has no value.
 */
#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionTable.h"

#include "Quorvel/Controllers/Main/Single/Inspector/SelectableText.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/Fonts.h"

#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace Quorvel {

InspectorSectionLineView::InspectorSectionLineView(const QString& displayText,
                                                   std::optional<QTextOption::WrapMode> lineBreakMode, QWidget* parent)
    : QWidget(parent) {
    keyLabel_ = makeLabel(displayText, ControlSize::regular, this);
    keyLabel_->setFont(Fonts::systemFont(10.2));
    keyLabel_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    keyLabel_->setWordWrap(true);
    QPalette palette = keyLabel_->palette();
    palette.setColor(QPalette::WindowText, color(Colors::inspectorKeyText));
    keyLabel_->setPalette(palette);

    // A line given no mode of its own wraps its value between words.
    valueLabel_ = new SelectableText(lineBreakMode.value_or(QTextOption::WordWrap), this);
    valueLabel_->setFont(Fonts::systemFont(11));

    // Fixed, together with height-for-width, makes the layout take the height from heightForWidth
    // and not stretch the line.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Rounds down: a width of 210 gives a key column of 67, so the value starts at 73 and is 137 wide.
int InspectorSectionLineView::keyWidth(int width) const { return static_cast<int>(width * keyColumnShare); }

int InspectorSectionLineView::heightForWidth(int width) const {
    const int key = keyWidth(width);
    // Kept at 1 or more, since a very narrow line would otherwise leave the value a zero or
    // negative width.
    const int value = std::max(1, width - key - keyValueGap);
    return std::max(keyLabel_->heightForWidth(std::max(1, key)), valueLabel_->heightForWidth(value));
}

QSize InspectorSectionLineView::sizeHint() const {
    const int width = std::max(this->width(), 200);
    return {width, heightForWidth(width)};
}

QSize InspectorSectionLineView::minimumSizeHint() const { return {1, heightForWidth(std::max(width(), 1))}; }

void InspectorSectionLineView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int key = keyWidth(width());
    const int valueX = key + keyValueGap;
    keyLabel_->setGeometry(0, 0, key, keyLabel_->heightForWidth(std::max(1, key)));
    const int valueWidth = std::max(1, width() - valueX);
    valueLabel_->setGeometry(valueX, 0, valueWidth, valueLabel_->heightForWidth(valueWidth));
    // The hints depend on the width, so the parent layout has to ask for them again.
    updateGeometry();
}

InspectorSectionTableBase::InspectorSectionTableBase(QWidget* parent) : QWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(horizontalInset, 0, horizontalInset, 0);
    layout_->setSpacing(lineSpacing);
}

InspectorSectionLineView* InspectorSectionTableBase::addLine(const QString& displayText,
                                                             std::optional<QTextOption::WrapMode> lineBreakMode) {
    auto* line = new InspectorSectionLineView(displayText, lineBreakMode, this);
    layout_->addWidget(line);
    return line;
}

void InspectorSectionTableBase::showLine(InspectorSectionLineView* line, const QString* text) {
    // Null means no value and hides the line, which then takes no room in the layout. An empty
    // string still shows the line with its key.
    if (!text) {
        line->setHidden(true);
        return;
    }
    line->valueLabel()->setValue(*text);
    line->setHidden(false);
    line->updateGeometry();
}

} // namespace Quorvel
