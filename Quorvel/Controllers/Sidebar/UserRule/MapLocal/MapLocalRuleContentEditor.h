#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleContentEditor.h"

#include <QPointer>
#include <QWidget>

class QComboBox;
class QFileDialog;
class QLineEdit;
class QPushButton;

namespace Quorvel {

// "Map to" a file or a folder chosen in a file dialog; for a folder, the URL path prefix that
// maps onto it and the index file names; and what happens when the requested file is missing.
class MapLocalRuleContentEditor : public QWidget, public GenericRuleContentEditor<MapLocalRule::Content> {
    Q_OBJECT
public:
    explicit MapLocalRuleContentEditor(QWidget* parent = nullptr);

    RuleEditorAllowedFilterType allowedFilterType() const override {
        return RuleEditorAllowedFilterType::both(FlowPredicateRowTemplateSet::request);
    }
    QWidget* view() override { return this; }
    std::optional<Content> content() override;
    void setContent(const std::optional<Content>& content) override;

    // Takes a file or folder as if the user had chosen it (the absolute path); a path of the
    // other kind than the target is refused.
    void choosePath(const QString& path);
    const std::optional<Content::BookmarkedURL>& bookmarkedURL() const { return bookmarkedURL_; }

    QComboBox* targetSelectionPopupButton() const { return targetSelectionPopupButton_; }
    QLineEdit* pathField() const { return pathField_; }
    QPushButton* chooseButton() const { return chooseButton_; }
    QLineEdit* pathPrefixTextField() const { return pathPrefixTextField_; }
    QLineEdit* defaultIndexPageTextField() const { return defaultIndexPageTextField_; }
    QComboBox* behaviourSelectionPopupButton() const { return behaviourSelectionPopupButton_; }
    QWidget* pathPrefixLine() const { return pathPrefixLine_; }
    QWidget* defaultIndexPageLine() const { return defaultIndexPageLine_; }
    // The file dialog while it is open.
    QFileDialog* openChooser() const;

private:
    bool folderSelected() const;
    void targetSelectionChanged();
    void showChooser();
    void setBookmarkedURL(std::optional<Content::BookmarkedURL> bookmarkedURL);

    std::optional<Content::BookmarkedURL> bookmarkedURL_;
    QComboBox* targetSelectionPopupButton_;
    QLineEdit* pathField_;
    QPushButton* chooseButton_;
    QLineEdit* pathPrefixTextField_;
    QWidget* pathPrefixLine_;
    QLineEdit* defaultIndexPageTextField_;
    QWidget* defaultIndexPageLine_;
    QComboBox* behaviourSelectionPopupButton_;
    QPointer<QFileDialog> chooser_;
};

} // namespace Quorvel
