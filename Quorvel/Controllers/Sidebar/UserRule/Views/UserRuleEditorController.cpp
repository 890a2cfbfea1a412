/*
 * Builds the form for one rule and moves its state between the controls and a
 * UserRuleContainerItem. load() fills the controls from the rule, edits set isEdited_, and save()
 * reads the controls back, checks them and then updates the rule or adds a new one to the
 * container. Whether originalRule_ is set decides between the behaviour for a new and an existing
 * rule. A close request goes through windowShouldClose(), which either lets it pass or refuses it
 * and opens a prompt whose answer is handled later.
 */
#include "Quorvel/Controllers/Sidebar/UserRule/Views/UserRuleEditorController.h"

#include "Quorvel/App/WebsiteLinks.h"
#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainerItem.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Views/RuleKinds.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/Fonts.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

const QString toggleRuleCommand = QStringLiteral("toggleRule:");

// The side margins of 20 each come off this before it is used, which leaves a strut of 480 for the
// rows.
constexpr int minimumWindowWidth = 520;

// The fixed width keeps the button row steady when updateUI() changes the texts, as from "Save" to
// "Apply" after a first save.
QPushButton* sized(QPushButton* button) {
    button->setFixedWidth(68);
    return button;
}

} // namespace

RuleEditorDelegate::~RuleEditorDelegate() = default;

// Members are initialized in the order of their declaration, and ruleContentEditor_ has to stay
// declared before userRuleFilterEditor_, which asks it for the allowed filter type. The save and
// cancel buttons start without text and get it from updateUI() at the end.
UserRuleEditorController::UserRuleEditorController(UserRuleContainer& container, TypeCase kind,
                                                   RuleEditorDelegate* delegate, QWidget* parent)
    : QWidget(parent),
      container_(&container),
      kind_(kind),
      ruleEditorDelegate_(delegate),
      ruleContentEditor_(RuleKinds::makeContentEditor(kind)),
      userRuleFilterEditor_(new UserRuleFilterEditor(ruleContentEditor_->allowedFilterType(), this)),
      nameTextField_(new QLineEdit(this)),
      enableCheckBox_(makeCheckbox(QStringLiteral("Enabled"), ControlSize::regular, std::nullopt, this)),
      cancelButton_(sized(makePushButton(QString(), [this] { discard(); }, this))),
      saveButton_(sized(makePushButton(QString(), [this] { save(); }, this))),
      okButton_(sized(makePushButton(QStringLiteral("OK"), [this] { okAction(); }, this))),
      helpButton_(makePushButton(QStringLiteral("?"), QStringLiteral("openWebsiteLink:"), nullptr, this)) {
    setObjectName(QStringLiteral("ruleEditor"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 10, 20, 0);
    layout->setSpacing(0);
    // A floor under the rows' own minimum width: a minimum width set on the view itself would
    // replace the rows' needs and let the layout squeeze them below what they show.
    layout->addStrut(minimumWindowWidth - 2 * 20);

    auto* nameRow = new QWidget(this);
    nameRow->setFixedHeight(40);
    auto* nameLayout = new QHBoxLayout(nameRow);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    nameLayout->setSpacing(6);
    nameLayout->addWidget(makeLabel(QStringLiteral("Rule Name:"), ControlSize::small, nameRow));
    nameTextField_->setParent(nameRow);
    nameTextField_->setObjectName(QStringLiteral("name"));
    nameTextField_->setPlaceholderText(QStringLiteral("Untitled"));
    nameTextField_->setFont(Fonts::systemFont(ControlSize::small));
    nameLayout->addWidget(nameTextField_, 1);
    layout->addWidget(nameRow);

    layout->addWidget(userRuleFilterEditor_);

    // The view arrives without a parent. Both branches below give it one inside this widget, so it
    // is deleted along with this widget.
    QWidget* content = ruleContentEditor_->view();
    // Room left over goes to a content that grows (a script, a table), else below it.
    const QSizePolicy::Policy contentGrowth = content->sizePolicy().verticalPolicy();
    // Expanding and MinimumExpanding contain ExpandFlag, Preferred and Fixed do not. A Fixed view
    // therefore gets stretch 0, and the stretch added below it takes the spare height.
    const int contentStretch = (contentGrowth & QSizePolicy::ExpandFlag) ? 1 : 0;
    if (ruleContentEditor_->isBordered()) {
        auto* box = new QFrame(this);
        box->setFrameShape(QFrame::StyledPanel);
        // The box repeats the content's vertical policy so that it grows or stays put as the bare
        // view would.
        box->setSizePolicy(QSizePolicy::Preferred, contentGrowth);
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(26, 10, 26, 14);
        content->setParent(box);
        boxLayout->addWidget(content);
        layout->addWidget(box, contentStretch);
    } else {
        content->setParent(this);
        layout->addWidget(content, contentStretch);
    }
    if (contentStretch == 0) layout->addStretch(1);

    auto* buttonRow = new QWidget(this);
    buttonRow->setFixedHeight(56);
    auto* buttons = new QHBoxLayout(buttonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(12);
    // For Map Local the name is the prefix followed by "map-local".
    helpButton_->setObjectName(websiteLinkIdentifierPrefix + RuleKinds::documentationSlug(kind));
    helpButton_->setFixedWidth(28);
    // The casts give the list a single element type, which cannot be deduced from a mix of
    // QPushButton and QCheckBox pointers.
    for (QWidget* control : {static_cast<QWidget*>(helpButton_), static_cast<QWidget*>(enableCheckBox_),
                             static_cast<QWidget*>(cancelButton_), static_cast<QWidget*>(saveButton_),
                             static_cast<QWidget*>(okButton_)}) {
        control->setParent(buttonRow);
    }
    buttons->addWidget(helpButton_);
    buttons->addStretch(1);
    buttons->addWidget(enableCheckBox_);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(saveButton_);
    buttons->addWidget(okButton_);
    okButton_->setDefault(true);
    okButton_->setAutoDefault(true);
    layout->addWidget(buttonRow);

    // textEdited reports typing only, so the setText calls in load() and save() do not count as
    // edits.
    connect(nameTextField_, &QLineEdit::textEdited, this, [this] { edited(); });
    // A default button answers Return only inside a QDialog. In a main window this connection is
    // what makes Return work in the name field.
    connect(nameTextField_, &QLineEdit::returnPressed, this, [this] { okAction(); });
    // The switch acts on the rule at once, without save() and without touching isEdited_.
    connect(enableCheckBox_, &QCheckBox::clicked, this, [this](bool on) {
        if (originalRule_) originalRule_->setIsEnabled(on);
    });
    userRuleFilterEditor_->setFilterEditorDelegate(this);
    ruleContentEditor_->setRuleContentEditorDelegate(this);
    updateTitle();
    updateUI();
}

// The form is first built as for a new rule, then the rule is attached and loaded into it. The
// rule must not be null, since its kind is read before the body runs.
UserRuleEditorController::UserRuleEditorController(UserRuleContainer& container,
                                                   std::shared_ptr<UserRuleContainerItem> rule,
                                                   RuleEditorDelegate* delegate, QWidget* parent)
    : UserRuleEditorController(container, rule->typedRuleContent().type(), delegate, parent) {
    setOriginalRule(std::move(rule));
    load(*originalRule_);
}

// The rule is shared and may outlive this object, and the child widgets are destroyed only after
// this class's members are gone. Every callback leading back here is therefore cut first.
UserRuleEditorController::~UserRuleEditorController() {
    ruleContentEditor_->setRuleContentEditorDelegate(nullptr);
    userRuleFilterEditor_->setFilterEditorDelegate(nullptr);
    disconnect(ruleNameConnection_);
    disconnect(ruleEnabledConnection_);
    // When this widget is its own window, no filter was installed on it.
    if (window_ && window_ != this) window_->removeEventFilter(this);
}

QMessageBox* UserRuleEditorController::closePrompt() const {
    return closePrompt_.data();
}

// Runs for an existing rule on construction and for a new one on its first save. The old
// connections go first, so a rule that is replaced no longer reaches these controls; on the first
// call they are empty and disconnecting does nothing.
void UserRuleEditorController::setOriginalRule(std::shared_ptr<UserRuleContainerItem> rule) {
    disconnect(ruleNameConnection_);
    disconnect(ruleEnabledConnection_);
    originalRule_ = std::move(rule);
    if (originalRule_) {
        ruleNameConnection_ =
            connect(originalRule_.get(), &UserRuleContainerItem::nameChanged, this, [this] { updateTitle(); });
        ruleEnabledConnection_ = connect(originalRule_.get(), &UserRuleContainerItem::isEnabledChanged, this, [this] {
            // setChecked does not emit clicked, so the new state is not written back to the rule.
            enableCheckBox_->setChecked(originalRule_->isEnabled());
            CommandRouter::shared().commandsChanged();
        });
        enableCheckBox_->setChecked(originalRule_->isEnabled());
    }
    updateTitle();
    CommandRouter::shared().commandsChanged();
}

void UserRuleEditorController::updateTitle() {
    const QString title = originalRule_ ? QString::fromStdString(originalRule_->name()) : RuleKinds::title(kind_);
    // Qt replaces the "[*]" placeholder with the modified mark while the window is flagged as
    // modified, and drops it otherwise.
    setWindowTitle(title + QStringLiteral("[*]"));
}

// Close is dealt with here only when this widget is itself the window. Inside another window, that
// window's Close arrives in eventFilter() instead.
bool UserRuleEditorController::event(QEvent* event) {
    // Taken into a window (or shown on its own): the window gets its toolbar before it shows.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) {
        attachToWindow();
    } else if (event->type() == QEvent::Close && isWindow() && !windowShouldClose()) {
        event->ignore();
        return true;
    }
    return QWidget::event(event);
}

bool UserRuleEditorController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close && !windowShouldClose()) {
        event->ignore();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ParentChange and Show can both lead here for the same window, so an unchanged window returns
// early; otherwise the toolbar would be added twice. For a new window the event filter moves over
// from the old one.
void UserRuleEditorController::attachToWindow() {
    QWidget* window = this->window();
    if (window == window_) return;
    if (window_ && window_ != this) window_->removeEventFilter(this);
    window_ = window;
    if (window != this) window->installEventFilter(this);
    CommandRouter::shared().setWindowChain(window, {this});
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        auto* toolbar = new QToolBar(QStringLiteral("Rule Editor Window Toolbar"), main);
        toolbar->setObjectName(QStringLiteral("Rule Editor Window Toolbar"));
        toolbar->setMovable(false);
        toolbar->setFloatable(false);
        // A main window's context menu lists this action for hiding the toolbar, so it is disabled
        // and hidden to keep the toolbar in place.
        toolbar->toggleViewAction()->setEnabled(false);
        toolbar->toggleViewAction()->setVisible(false);
        // One expanding spacer on either side of the title keeps it centred.
        auto spacer = [toolbar] {
            auto* space = new QWidget(toolbar);
            space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            return space;
        };
        toolbarTitle_ = makeLabel(RuleKinds::title(kind_), ControlSize::regular, toolbar);
        toolbar->addWidget(spacer());
        toolbar->addWidget(toolbarTitle_);
        toolbar->addWidget(spacer());
        main->addToolBar(Qt::TopToolBarArea, toolbar);
        // Qt does not show a child by itself when it is added to a parent that is already visible.
        if (main->isVisible()) toolbar->show();
    }
    // The new window does not carry the modified mark yet.
    updateUI();
}

void UserRuleEditorController::ruleContentEditorDidChange(RuleContentEditor&) {
    edited();
}

void UserRuleEditorController::userRuleFilterEditorDidChange(UserRuleFilterEditor&) {
    edited();
}

// Only the flag changes here; the rule keeps its saved values until save(). Typing the old text
// back in does not clear the flag.
void UserRuleEditorController::edited() {
    isEdited_ = true;
    updateUI();
}

// Apply and Revert need an unsaved edit to be enabled. A new rule can be saved or deleted even
// when untouched, but its "Enabled" box stays off limits because there is no item to switch yet.
void UserRuleEditorController::updateUI() {
    if (window_) window_->setWindowModified(isEdited_);
    if (originalRule_) {
        saveButton_->setText(QStringLiteral("Apply"));
        cancelButton_->setText(QStringLiteral("Revert"));
        saveButton_->setEnabled(isEdited_);
        cancelButton_->setEnabled(isEdited_);
        enableCheckBox_->setEnabled(true);
    } else {
        saveButton_->setText(QStringLiteral("Save"));
        cancelButton_->setText(QStringLiteral("Delete"));
        saveButton_->setEnabled(true);
        cancelButton_->setEnabled(true);
        enableCheckBox_->setEnabled(false);
    }
}

// "  Login " gives "Login", while an empty or blank field gives the placeholder "Untitled".
QString UserRuleEditorController::ruleName() const {
    const QString name = nameTextField_->text().trimmed();
    return name.isEmpty() ? nameTextField_->placeholderText() : name;
}

// The timer is bound to this object, so the alert is dropped if the editor is destroyed first.
void UserRuleEditorController::refuse(const QString& message) {
    // Shown once the save that failed has returned.
    QTimer::singleShot(0, this, [this, message] {
        showCriticalAlert(this, QStringLiteral("Cannot save the rule"), message);
    });
}

// All checks come before the first write, so a refused save leaves the rule and the container as
// they were. Only the name field may change, as it takes the trimmed or placeholder name.
bool UserRuleEditorController::save() {
    const QString name = ruleName();
    nameTextField_->setText(name);
    std::optional<TypedUserFlowRuleContent> content = ruleContentEditor_->typedRuleContent();
    if (!content) {
        // An editor may give no reason, and then the save fails without an alert.
        if (const auto& message = ruleContentEditor_->editingErrorMessage()) refuse(*message);
        return false;
    }
    const UserFlowRuleFilter filter = userRuleFilterEditor_->ruleFilter();
    // A condition without any comparison would apply the rule to every flow unasked.
    if (filter.compoundPredicate() && !FlowPredicateEditor::hasComparison(*filter.compoundPredicate())) {
        refuse(QStringLiteral("The rule needs at least one condition."));
        return false;
    }
    // The QPointer turns null when the container is destroyed, which leaves nothing to save into.
    if (!container_) return false;
    if (originalRule_) {
        const auto rule = originalRule_;
        // Grouping the three setters makes them one update of the container. The lambda borrows
        // the name, filter and content by reference and moves the content out, so it has to run
        // before performUpdates returns, and only once.
        container_->performUpdates([&] {
            rule->setName(name.toStdString());
            rule->setRuleFilter(filter);
            rule->setTypedRuleContent(std::move(*content));
        });
    } else {
        auto rule = std::make_shared<UserRuleContainerItem>(name.toStdString(), filter, std::move(*content));
        rule->setEditorWindow(window_ ? window_.data() : window());
        // Set before the container and the delegate are told, so whatever they call back into
        // already sees an existing rule. Later saves then update this rule instead of adding
        // another.
        setOriginalRule(rule);
        // This is a copy of the list, so the container changes only through setChildren.
        auto children = container_->children();
        children.push_back(rule);
        container_->setChildren(std::move(children));
        if (ruleEditorDelegate_) ruleEditorDelegate_->ruleEditorDidCreateRule(*this, rule);
    }
    isEdited_ = false;
    updateUI();
    return true;
}

// A refused save keeps the window open with the user's input still in it.
void UserRuleEditorController::okAction() {
    if (save()) closeWindow();
}

void UserRuleEditorController::load(const UserRuleContainerItem& rule) {
    nameTextField_->setText(QString::fromStdString(rule.name()));
    userRuleFilterEditor_->setRuleFilter(rule.ruleFilter());
    ruleContentEditor_->setTypedRuleContent(rule.typedRuleContent());
    // Loading is no edit, whatever the controls reported on the way.
    isEdited_ = false;
    updateUI();
}

// Edits live only in the controls, so the rule still holds its last saved state and loading it
// again is the whole revert.
void UserRuleEditorController::discard() {
    if (!originalRule_) {
        closeWindow();
        return;
    }
    load(*originalRule_);
}

// The checkbox is not touched here; it follows through the isEnabledChanged connection.
void UserRuleEditorController::toggleRule() {
    if (originalRule_) originalRule_->setIsEnabled(!originalRule_->isEnabled());
}

void UserRuleEditorController::updateToggleRuleMenuItem(QAction* item) const {
    if (!item) return;
    item->setText(originalRule_ && originalRule_->isEnabled() ? QStringLiteral("Disable") : QStringLiteral("Enable"));
}

// The answer turns true once a rule is attached, which is why setOriginalRule() notifies the
// router.
bool UserRuleEditorController::canPerform(const QString& command) const {
    return command == toggleRuleCommand && originalRule_;
}

void UserRuleEditorController::perform(const QString& command, const CommandSender&) {
    if (command == toggleRuleCommand) toggleRule();
}

// The flag has to be set before close(), which delivers the Close event before it returns; with
// unsaved edits windowShouldClose() would otherwise ask.
void UserRuleEditorController::closeWindow() {
    closeConfirmed_ = true;
    window()->close();
}

bool UserRuleEditorController::windowShouldClose() {
    // A rule taken out of the container closes its window without asking.
    const bool removed = originalRule_ && !originalRule_->container();
    // The rule forgets its window only if it still points to this one, so another window
    // registered for it is left alone.
    if (closeConfirmed_ || !isEdited_ || removed) {
        if (originalRule_ && originalRule_->editorWindow() == window()) originalRule_->setEditorWindow(nullptr);
        return true;
    }
    // A further close request while the prompt is up is refused without opening a second one.
    if (closePrompt_) return false;
    const bool existing = originalRule_ != nullptr;
    auto* prompt = new QMessageBox(window());
    prompt->setIcon(QMessageBox::Warning);
    prompt->setText(existing ? QStringLiteral("Do you want to save your changes before closing the window?")
                             : QStringLiteral("Do you want to keep this new rule \u201c%1\u201d?").arg(ruleName()));
    QPushButton* saveChoice = prompt->addButton(QStringLiteral("Save"), QMessageBox::AcceptRole);
    prompt->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton* dropChoice = prompt->addButton(
        existing ? QStringLiteral("Discard Changes") : QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    prompt->setDefaultButton(saveChoice);
    prompt->setWindowModality(Qt::WindowModal);
    // Deleting the prompt on close also resets the closePrompt_ QPointer, so a later close request
    // can ask again.
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    // Acts once the prompt has gone, so closing the window does not pull it away mid-click.
    connect(prompt, &QDialog::finished, this, [this, prompt, saveChoice, dropChoice] {
        // Cancel and Escape match neither branch and leave the window open, as does a save that is
        // refused.
        QAbstractButton* chosen = prompt->clickedButton();
        if (chosen == saveChoice) {
            if (save()) closeWindow();
        } else if (chosen == dropChoice) {
            closeWindow();
        }
    });
    closePrompt_ = prompt;
    // open() returns at once, so this close request is refused now and the finished handler closes
    // the window later if the answer calls for it.
    prompt->open();
    return false;
}

} // namespace Quorvel
