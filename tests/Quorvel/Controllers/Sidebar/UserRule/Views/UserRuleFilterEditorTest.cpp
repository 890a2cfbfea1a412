// The rule window's condition row for each kind of condition choice.

#include "Quorvel/Controllers/Sidebar/UserRule/Views/UserRuleFilterEditor.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

namespace {

using namespace Quorvel;
using Set = FlowPredicateRowTemplateSet;

// Stands in for the rule window and counts how often the editor reports a change, so a test can
// tell a silent update from a reported one.
class CountingDelegate : public UserRuleFilterEditorDelegate {
public:
    void userRuleFilterEditorDidChange(UserRuleFilterEditor&) override { ++changes; }
    int changes = 0;
};

// Acts as a user picking an entry. Qt emits activated only for a user's own choice, so
// setCurrentIndex by itself would leave out any slot connected to that signal.
void choose(QComboBox* box, int index) {
    box->setCurrentIndex(index);
    emit box->activated(index);
}

// The comparison is wrapped in an "and" of one, since the tests compare it with what the editor
// gives back, and predicates are compared as whole trees. The options set the first flag, which
// the shared filter helpers call caseless.
Predicate hostContains(const char* text) {
    return Predicate::andPredicate({Predicate::comparison(
        Predicate::Expression::keyPath("request.url.host"), Predicate::OperatorType::contains,
        Predicate::Expression::constant(PredicateValue::text(text)), Predicate::Modifier::direct, {true, false})});
}

TEST(UserRuleFilterEditor, ChoiceBetweenEveryFlowAndConditions) {
    CountingDelegate delegate;
    UserRuleFilterEditor editor(RuleEditorAllowedFilterType::both(Set::request));
    editor.setFilterEditorDelegate(&delegate);
    editor.show();
    EXPECT_EQ(editor.ruleFilter(), UserFlowRuleFilter::all());
    EXPECT_TRUE(editor.predicateEditor()->isHidden());

    choose(editor.typeSelection(), 1);
    EXPECT_FALSE(editor.predicateEditor()->isHidden());
    editor.predicateEditor()->setPredicate(hostContains("exa"));
    // One condition gives two rows, so the value field of the comparison is in the row at index 1.
    auto* value = editor.predicateEditor()->rowWidgets()[1]->findChild<QLineEdit*>("value");
    QTest::keyClicks(value, "mple");
    // At one change for each typed letter, "mple" accounts for four of the five. That leaves a
    // single change for the choice and setPredicate together.
    EXPECT_EQ(delegate.changes, 5);
    EXPECT_EQ(editor.ruleFilter(), UserFlowRuleFilter::predicate(hostContains("example")));

    // Hidden rows stay and come back.
    choose(editor.typeSelection(), 0);
    EXPECT_EQ(editor.ruleFilter(), UserFlowRuleFilter::all());
    choose(editor.typeSelection(), 1);
    EXPECT_EQ(editor.ruleFilter(), UserFlowRuleFilter::predicate(hostContains("example")));
    TolvanWindowTest::saveGrab(&editor, "conditions");

    // A stored "every flow" leaves one fresh hidden row.
    editor.setRuleFilter(UserFlowRuleFilter::all());
    EXPECT_EQ(editor.typeSelection()->currentIndex(), 0);
    EXPECT_EQ(editor.predicateEditor()->rowWidgets().size(), 2u);
    // The old condition must not survive in the hidden row, or a later switch to conditions would
    // bring back a filter the stored rule no longer has.
    EXPECT_NE(editor.predicateEditor()->predicate(), hostContains("example"));
    editor.setRuleFilter(*UserFlowRuleFilter::predicate(hostContains("x")));
    EXPECT_EQ(editor.typeSelection()->currentIndex(), 1);
    EXPECT_EQ(editor.ruleFilter(), UserFlowRuleFilter::predicate(hostContains("x")));
}

TEST(UserRuleFilterEditor, ConditionsOnlyAndNone) {
    UserRuleFilterEditor conditions(RuleEditorAllowedFilterType::predicate(Set::response));
    conditions.setRuleFilter(*UserFlowRuleFilter::predicate(hostContains("a")));
    // Where conditions are the sole choice, this call is ignored and the earlier predicate stays.
    conditions.setRuleFilter(UserFlowRuleFilter::all());
    EXPECT_EQ(conditions.ruleFilter(), UserFlowRuleFilter::predicate(hostContains("a"))) << "every flow is no choice here";
    EXPECT_EQ(conditions.typeSelection(), nullptr);

    UserRuleFilterEditor none(RuleEditorAllowedFilterType::all());
    // The opposite case: with no conditions allowed, a given predicate is dropped and the filter
    // stays at every flow.
    none.setRuleFilter(*UserFlowRuleFilter::predicate(hostContains("a")));
    EXPECT_EQ(none.ruleFilter(), UserFlowRuleFilter::all());
    EXPECT_EQ(none.predicateEditor(), nullptr);
    // With nothing to edit, the editor must take no height in the window's layout.
    EXPECT_EQ(none.maximumHeight(), 0);
}

} // namespace
