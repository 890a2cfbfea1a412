#pragma once

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;

namespace Quorvel {

class Flow;
class KVObservation;

// What a section of the inspector takes: the flow to show. Setting it only stores it and
// announces it; the section follows through its own observations of "flow.…".
class FlowRelated {
public:
    virtual ~FlowRelated() = default;
    virtual const std::shared_ptr<Flow>& flow() const = 0;
    virtual void setFlow(std::shared_ptr<Flow> flow) = 0;
};

// One collapsible block of the inspector: a title bar whose Show/Hide button appears while the
// pointer is over it, the content, and a separator line. A section hides itself (title and
// separator too) when it has nothing to show; collapsing belongs to the title bar.
class InspectorSectionView : public QWidget {
    Q_OBJECT

public:
    class TitleView;

    InspectorSectionView(const QString& title, QWidget* contentView, QWidget* parent = nullptr);
    ~InspectorSectionView() override;

    QWidget* contentView() const { return contentView_; }
    TitleView* titleView() const { return titleView_; }
    QWidget* splitter() const { return splitter_; }

    static constexpr int titleHeight = 20;
    static constexpr int horizontalInset = 4;
    static constexpr int expandedTitleSpacing = 4;
    static constexpr int contentSpacing = 8;

private:
    void shouldHideContentChanged();

    QWidget* contentView_;       // child
    TitleView* titleView_;       // child
    QWidget* splitter_;          // child
    QSpacerItem* titleSpacing_;  // in the layout
    QSpacerItem* contentSpacing_; // in the layout
    QVBoxLayout* layout_;
    std::unique_ptr<KVObservation> visibilityObserver_;
};

// The title bar of a section.
class InspectorSectionView::TitleView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool shouldHideContent READ shouldHideContent WRITE setShouldHideContent NOTIFY shouldHideContentChanged)

public:
    explicit TitleView(const QString& title, QWidget* parent = nullptr);

    bool shouldHideContent() const { return shouldHideContent_; }
    void setShouldHideContent(bool hide);
    QPushButton* toggleButton() const { return toggleButton_; }
    QLabel* titleLabel() const { return titleLabel_; }

signals:
    void shouldHideContentChanged();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void handleToggleButtonAction();
    void updateToggleButtonTitles();

    QLabel* titleLabel_;        // child
    QPushButton* toggleButton_; // child
    bool shouldHideContent_ = false;
};

// The base of the five sections: a section view that takes its flow through FlowRelated and
// announces every assignment (the same flow again included) under "flow".
class FlowRelatedSection : public InspectorSectionView, public FlowRelated {
    Q_OBJECT
    Q_PROPERTY(Quorvel::Flow* flow READ flowObject NOTIFY flowChanged)

public:
    using InspectorSectionView::InspectorSectionView;

    const std::shared_ptr<Flow>& flow() const override { return flow_; }
    void setFlow(std::shared_ptr<Flow> flow) override;

signals:
    void flowChanged();

private:
    Flow* flowObject() const { return flow_.get(); }
    std::shared_ptr<Flow> flow_;
};

} // namespace Quorvel
