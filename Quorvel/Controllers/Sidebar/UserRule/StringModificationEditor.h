#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/StringModification.h"

#include <QWidget>

#include <optional>
#include <set>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace Quorvel {

class StringModificationEditor;

// Told after every edit: a kind chosen, a load that chose a kind, the box clicked, a keystroke.
class StringModificationEditorDelegate {
public:
    virtual ~StringModificationEditorDelegate();
    virtual void stringModificationEditorDidChange(StringModificationEditor& editor) = 0;
};

// Builds one text change: a pop-up of kinds, a pattern line (with "Case Insensitive") and a
// replacement line whose labels and placeholders follow the kind.
class StringModificationEditor : public QWidget {
    Q_OBJECT
public:
    // The pop-up offers the four kinds less the excluded ones; the first is chosen.
    explicit StringModificationEditor(std::set<StringModification::Case> excludedCases = {},
                                      StringModificationEditorDelegate* delegate = nullptr, QWidget* parent = nullptr);

    // The modification the controls describe, or nothing with editingErrorMessage set (left as it
    // was when no kind is chosen).
    std::optional<StringModification> stringModification();
    // Loads a modification; nothing, or a kind the pop-up does not offer, chooses no kind.
    void setStringModification(const std::optional<StringModification>& modification);
    const std::optional<QString>& editingErrorMessage() const { return editingErrorMessage_; }

    void setEditorDelegate(StringModificationEditorDelegate* delegate) { delegate_ = delegate; }

    QComboBox* caseSelectionButton() const { return caseSelectionButton_; }
    QLineEdit* patternInputField() const { return patternInputField_; }
    QLineEdit* replacementField() const { return replacementField_; }
    QCheckBox* caseInsensitiveCheckBox() const { return caseInsensitiveCheckBox_; }
    QWidget* patternLine() const { return patternLine_; }
    QLabel* replacementLabel() const { return replacementLabel_; }

private:
    std::optional<StringModification::Case> selectedCase() const;
    void caseSelectionChanged();
    void tellDelegate();

    StringModificationEditorDelegate* delegate_ = nullptr; // not owned
    QComboBox* caseSelectionButton_;
    QLabel* patternLabel_;
    QLineEdit* patternInputField_;
    QCheckBox* caseInsensitiveCheckBox_;
    QWidget* patternLine_;
    QLabel* replacementLabel_;
    QLineEdit* replacementField_;
    std::optional<QString> editingErrorMessage_;
};

} // namespace Quorvel
