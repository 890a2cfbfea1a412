#pragma once

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/Controllers/Sidebar/UserRule/TypedUserFlowRuleContent.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleContentEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/UserRuleFilterEditor.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <memory>

class QAction;
class QCheckBox;

class QLineEdit;
class QMessageBox;
class QPushButton;

namespace Quorvel {

class UserRuleContainer;
class UserRuleContainerItem;
class UserRuleEditorController;

// Told after a window added its new rule to the container.
class RuleEditorDelegate {
public:
    virtual ~RuleEditorDelegate();
    virtual void ruleEditorDidCreateRule(UserRuleEditorController& controller,
                                         const std::shared_ptr<UserRuleContainerItem>& rule) = 0;
};

// The contents of the window in which a rule of one kind is made or edited: its name, its
// conditions, the kind's content editor, and "Enabled", Save and Delete (new) or Apply and Revert
// (existing), OK and a help button. Saving validates the content and the conditions, then adds
// the rule to the container or updates it, which pushes the rules to the proxy once.
//
// It lives in a window made by its opener: once shown there, it gives the window its toolbar
// with the kind's title, marks it modified while edits are unsaved, asks before the window closes
// with such edits, and answers "toggleRule:" while the window is active. Main thread.
class UserRuleEditorController : public QWidget,
                                 public CommandTarget,
                                 private RuleContentEditorDelegate,
                                 private UserRuleFilterEditorDelegate {
    Q_OBJECT
public:
    using TypeCase = TypedUserFlowRuleContent::TypeCase;

    // A new rule of the kind.
    UserRuleEditorController(UserRuleContainer& container, TypeCase kind, RuleEditorDelegate* delegate = nullptr,
                             QWidget* parent = nullptr);
    // An existing rule, its name, conditions and content shown.
    UserRuleEditorController(UserRuleContainer& container, std::shared_ptr<UserRuleContainerItem> rule,
                             RuleEditorDelegate* delegate = nullptr, QWidget* parent = nullptr);
    ~UserRuleEditorController() override;

    TypeCase ruleContentTypeCase() const { return kind_; }
    // None for a new rule until its first save.
    const std::shared_ptr<UserRuleContainerItem>& originalRule() const { return originalRule_; }
    bool isEdited() const { return isEdited_; }

    // The one save path (Save or Apply, OK, the close prompt): false when refused.
    bool save();
    // Saves, then closes the window.
    void okAction();
    // Revert (existing rule) or Delete (new rule: the window closes unasked).
    void discard();
    // Flips the existing rule's switch; nothing for a new rule.
    void toggleRule();
    // Titles the rule menu's toggle item: "Disable" for an enabled existing rule, else "Enable".
    void updateToggleRuleMenuItem(QAction* item) const;

    bool canPerform(const QString& command) const override;
    void perform(const QString& command, const CommandSender& sender) override;

    RuleContentEditor* ruleContentEditor() const { return ruleContentEditor_; }
    UserRuleFilterEditor* userRuleFilterEditor() const { return userRuleFilterEditor_; }
    QLineEdit* nameTextField() const { return nameTextField_; }
    QPushButton* saveButton() const { return saveButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* okButton() const { return okButton_; }
    QPushButton* helpButton() const { return helpButton_; }
    QCheckBox* enableCheckBox() const { return enableCheckBox_; }
    // The kind's title in the window's toolbar, once the editor is in a main window.
    QLabel* toolbarTitle() const { return toolbarTitle_; }
    // The close prompt while it is shown.
    QMessageBox* closePrompt() const;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ruleContentEditorDidChange(RuleContentEditor& editor) override;
    void userRuleFilterEditorDidChange(UserRuleFilterEditor& editor) override;
    void attachToWindow();
    void edited();
    void updateUI();
    void load(const UserRuleContainerItem& rule);
    void setOriginalRule(std::shared_ptr<UserRuleContainerItem> rule);
    void updateTitle();
    QString ruleName() const;
    void refuse(const QString& message);
    // Answers whether the window may close now; otherwise shows the prompt.
    bool windowShouldClose();
    void closeWindow();

    QPointer<UserRuleContainer> container_;
    TypeCase kind_;
    RuleEditorDelegate* ruleEditorDelegate_; // not owned
    RuleContentEditor* ruleContentEditor_;   // owned through its view, a child of this
    UserRuleFilterEditor* userRuleFilterEditor_;
    std::shared_ptr<UserRuleContainerItem> originalRule_;
    QMetaObject::Connection ruleNameConnection_;
    QMetaObject::Connection ruleEnabledConnection_;
    bool isEdited_ = false;
    bool closeConfirmed_ = false;
    QPointer<QWidget> window_; // the window it was shown in
    QLineEdit* nameTextField_;
    QCheckBox* enableCheckBox_;
    QPushButton* cancelButton_;
    QPushButton* saveButton_;
    QPushButton* okButton_;
    QPushButton* helpButton_;
    QPointer<QLabel> toolbarTitle_;
    QPointer<QMessageBox> closePrompt_;
};

} // namespace Quorvel
