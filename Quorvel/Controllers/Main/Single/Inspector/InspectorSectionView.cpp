/*
 * Builds a collapsible inspector block and keeps its layout in step with its title bar. A click on
 * the button flips shouldHideContent in the title bar, whose signal reaches the section through an
 * observation; the section then hides its content and closes the gaps around it. The collapsed
 * state therefore lives in the title bar alone, and setting the property from code takes the same
 * path as a click. The flow a section shows is stored and announced separately, at the end.
 */
#include "Quorvel/Controllers/Main/Single/Inspector/InspectorSectionView.h"

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Util/KVObservation.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

// Made once and shared by every title bar.
const QFont& titleFont() {
    static const QFont font = Fonts::systemFont(10, FontWeight::bold);
    return font;
}

// The colours are written into the style text on first use, and later calls return that same text.
const QString& toggleStyle() {
    static const QString style = QStringLiteral("QPushButton { border: none; color: %1; padding: 0; }"
                                                "QPushButton:pressed { color: %2; }")
                                     .arg(color(Colors::inspectorShowHideText).name(),
                                          color(Colors::inspectorPressedShowHideText).name());
    return style;
}

} // namespace

InspectorSectionView::TitleView::TitleView(const QString& title, QWidget* parent) : QWidget(parent) {
    titleLabel_ = makeLabel(title, ControlSize::regular, this);
    titleLabel_->setFont(titleFont());
    QPalette palette = titleLabel_->palette();
    palette.setColor(QPalette::WindowText, color(Colors::inspectorHeaderText));
    titleLabel_->setPalette(palette);

    toggleButton_ = new QPushButton(this);
    toggleButton_->setFlat(true);
    toggleButton_->setFont(titleFont());
    // A click on the button leaves the keyboard focus where it was.
    toggleButton_->setFocusPolicy(Qt::NoFocus);
    toggleButton_->setStyleSheet(toggleStyle());
    // Starts hidden; enterEvent and leaveEvent show and hide it from then on.
    toggleButton_->hide();
    connect(toggleButton_, &QPushButton::clicked, this, &TitleView::handleToggleButtonAction);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(horizontalInset, 0, horizontalInset, 0);
    layout->setSpacing(0);
    layout->addWidget(titleLabel_, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    layout->addWidget(toggleButton_, 0, Qt::AlignVCenter);
    setFixedHeight(titleHeight);
    setAttribute(Qt::WA_Hover);
    updateToggleButtonTitles();
}

// Also emits when the value is unchanged. The caption is updated first, so it already fits the new
// state when observers run.
void InspectorSectionView::TitleView::setShouldHideContent(bool hide) {
    shouldHideContent_ = hide;
    updateToggleButtonTitles();
    emit shouldHideContentChanged();
}

void InspectorSectionView::TitleView::handleToggleButtonAction() { setShouldHideContent(!shouldHideContent_); }

// The caption names what a click will do, not the present state: collapsed content reads Show.
void InspectorSectionView::TitleView::updateToggleButtonTitles() {
    toggleButton_->setText(shouldHideContent_ ? tr("Show") : tr("Hide"));
}

void InspectorSectionView::TitleView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    toggleButton_->show();
}

void InspectorSectionView::TitleView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    toggleButton_->hide();
}

InspectorSectionView::InspectorSectionView(const QString& title, QWidget* contentView, QWidget* parent)
    : QWidget(parent), contentView_(contentView) {
    splitter_ = new QWidget(this);
    splitter_->setFixedHeight(1);
    splitter_->setAutoFillBackground(true);
    QPalette palette = splitter_->palette();
    palette.setColor(QPalette::Window, color(Colors::splitViewGrid));
    splitter_->setPalette(palette);

    titleView_ = new TitleView(title, this);
    // The section becomes the content's parent and so deletes it, which lets callers pass a widget
    // made without a parent.
    contentView_->setParent(this);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->addWidget(titleView_);
    titleSpacing_ = new QSpacerItem(0, expandedTitleSpacing, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout_->addItem(titleSpacing_);
    layout_->addWidget(contentView_);
    contentSpacing_ = new QSpacerItem(0, contentSpacing, QSizePolicy::Minimum, QSizePolicy::Fixed);
    layout_->addItem(contentSpacing_);
    layout_->addWidget(splitter_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // Has to come after the widgets, spacers and layout are made: the Initial option runs the
    // handler at once, and the handler uses them.
    visibilityObserver_ = KVObservation::withTarget(titleView_, {QStringLiteral("shouldHideContent")},
                                                    KVOption::Initial, true, this,
                                                    &InspectorSectionView::shouldHideContentChanged);
}

// Ends the observation while the title bar it watches still exists; child widgets are deleted
// later, in the QWidget destructor.
InspectorSectionView::~InspectorSectionView() { visibilityObserver_->invalidate(); }

// Expanded, a section is its content plus 33 pixels: 20 for the title, 4 and 8 for the gaps and 1
// for the separator. Collapsed, 21 remain. Only the content is hidden here, so this does not
// disturb a section that has hidden itself as a whole.
void InspectorSectionView::shouldHideContentChanged() {
    const bool collapsed = titleView_->shouldHideContent();
    contentView_->setHidden(collapsed);
    // A collapsed section is its title bar right over its separator.
    titleSpacing_->changeSize(0, collapsed ? 0 : expandedTitleSpacing, QSizePolicy::Minimum, QSizePolicy::Fixed);
    contentSpacing_->changeSize(0, collapsed ? 0 : contentSpacing, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // A spacer's new size takes effect only once the layout holding it is invalidated.
    layout_->invalidate();
}

// Stores before emitting, so that observers reading flow() get the new one. A null flow clears the
// section and is announced in the same way.
void FlowRelatedSection::setFlow(std::shared_ptr<Flow> flow) {
    flow_ = std::move(flow);
    emit flowChanged();
}

} // namespace Quorvel
