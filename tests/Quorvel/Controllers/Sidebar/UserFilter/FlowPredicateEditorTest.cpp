// The condition builder driven as a user drives it: pop-ups chosen, values typed, rows added and
// removed by their buttons; predicates written into it and read back.

#include "Quorvel/Controllers/Sidebar/UserFilter/FlowPredicateEditor.h"
#include "tests/Quorvel/Controllers/Sidebar/UserFilter/EditorTesting.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

using namespace Quorvel;
using TolvanEditorTest::choose;
using TolvanEditorTest::itemsOf;
using TolvanWindowTest::saveGrab;
using Op = Predicate::OperatorType;
using Set = FlowPredicateRowTemplateSet;

// Drives one condition editor by pop-ups, keys and buttons, and compares the predicate it returns
// with one built by hand. Each test first calls the fixture's make, since there is no editor
// before that, then either writes a predicate in with setPredicate or works the rows. Rows are
// addressed by index: 0 is the outermost All/None/Any row, comparisons start at 1, and a group's
// own rows follow the group. The child widgets of a row are found by object name.
Predicate compare(const std::string& keyPath, Op op, PredicateValue value, bool caseInsensitive = false,
                  Predicate::Modifier modifier = Predicate::Modifier::direct) {
    // The key path always stands on the left and the constant on the right.
    return Predicate::comparison(Predicate::Expression::keyPath(keyPath), op, Predicate::Expression::constant(std::move(value)),
                                 modifier, Predicate::Options{caseInsensitive, false});
}

PredicateValue text(const char* value) { return PredicateValue::text(value); }

// Counts notifications, so that a test can tell loading a predicate from editing one.
class CountingDelegate : public FlowPredicateEditorDelegate {
public:
    void flowPredicateEditorDidEdit(FlowPredicateEditor&) override { ++edits; }
    int edits = 0;
};

// Gives null when no descendant has both this object name and this type, and callers use the
// result unchecked. Asking for QWidget finds the child whichever kind of control it is.
template <typename Control>
Control* control(QWidget* row, const char* name) {
    return row->findChild<Control*>(QString::fromLatin1(name));
}

class FlowPredicateEditorTest : public ::testing::Test {
protected:
    // May be called again within a test: the assignment destroys the former editor, so row and
    // control pointers taken before it must not be used afterwards.
    void make(Set set) {
        editor = std::make_unique<FlowPredicateEditor>(set);
        editor->resize(640, 240);
        editor->setDelegate(&delegate);
        editor->show();
        QApplication::setActiveWindow(editor.get());
        TolvanWindowTest::processEvents();
    }
    // Looks the row up anew on each call, because adding or removing rows shifts the indexes.
    QWidget* row(std::size_t index) { return editor->rowWidgets().at(index); }

    // Declared before the editor so that it is destroyed after it; the editor is given its
    // address.
    CountingDelegate delegate;
    std::unique_ptr<FlowPredicateEditor> editor;
};

// Each template's comparisons, written and read back unchanged, shown with their titles.
TEST_F(FlowPredicateEditorTest, EveryTemplateReadsBackWhatWasWritten) {
    // A comparison to write, and the three texts its row must then show.
    struct Case {
        Predicate comparison;
        QString attribute;
        QString operatorTitle;
        QString value;
    };
    const auto any = Predicate::Modifier::any;
    // URL and header comparisons ignore case, while scheme, method, body and number ones do not.
    // Header lines also carry the "any" modifier, as a message has many of them.
    const std::vector<Case> cases{
        {compare("request.url.host", Op::contains, text("example"), true), "URL host", "contains", "example"},
        {compare("request.urlString", Op::matches, text("^https://.*"), true), "URL", "matches", "^https://.*"},
        {compare("request.url.query", Op::like, text("a=*"), true), "URL query string", "is like", "a=*"},
        {compare("request.url.scheme", Op::notEqualTo, text("wss")), "URL scheme", "is not", "wss"},
        {compare("request.url.scheme", Op::beginsWith, text("ws")), "URL scheme", "begins with", "ws"},
        {compare("request.method", Op::equalTo, text("PATCH")), "Method", "is", "PATCH"},
        {compare("request.headerLines", Op::endsWith, text("gzip"), true, any), "Any request header", "ends with", "gzip"},
        {compare("request.body.string", Op::beginsWith, text("{\"a\"")), "Request body", "begins with", "{\"a\""},
        {compare("request.body.size", Op::greaterThanOrEqualTo, PredicateValue::integer(1048576)), "Request body size",
         "is greater than or equal to", "1048576"},
        {compare("response.statusCode", Op::lessThan, PredicateValue::integer(400)), "Status code", "is less than", "400"},
        {compare("response.headerLines", Op::equalTo, text("Server: x"), true, any), "Any response header", "is", "Server: x"},
        {compare("response.body.string", Op::notEqualTo, text("")), "Response body", "is not", ""},
        {compare("response.body.size", Op::lessThanOrEqualTo, PredicateValue::integer(0)), "Response body size",
         "is less than or equal to", "0"},
        {compare("isImportedBoolString", Op::equalTo, text("false")), "Imported", "is", "false"},
    };
    make(Set::userFilter);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comparison.format());
        // Wrapped in "or" so that row 0 has to change to "Any"; an untouched editor yields an
        // "and".
        const Predicate stored = Predicate::orPredicate({c.comparison});
        editor->setPredicate(stored);
        // Needed before the equality below: an editor that keeps the stored predicate returns it
        // unchanged, so equality alone would not show that the rows can express it.
        EXPECT_FALSE(editor->keepsStoredPredicate());
        EXPECT_EQ(editor->predicate(), stored);
        // The same editor serves all cases, so this also shows that loading replaces the previous
        // case's row instead of adding to it.
        ASSERT_EQ(editor->rowWidgets().size(), 2u);
        EXPECT_EQ(control<QComboBox>(row(0), "compoundType")->currentText(), "Any");
        EXPECT_EQ(control<QComboBox>(row(1), "attribute")->currentText(), c.attribute);
        EXPECT_EQ(control<QComboBox>(row(1), "operator")->currentText(), c.operatorTitle);
        // Fetched as a plain widget because the value is a pop-up for some attributes and a text
        // field for others.
        QWidget* value = control<QWidget>(row(1), "value");
        const QString shown = qobject_cast<QComboBox*>(value) ? qobject_cast<QComboBox*>(value)->currentText()
                                                              : qobject_cast<QLineEdit*>(value)->text();
        EXPECT_EQ(shown, c.value);
    }
    EXPECT_EQ(delegate.edits, 0) << "loading is no edit";
}

TEST_F(FlowPredicateEditorTest, EachSetOffersItsAttributesOnceWithMergedOperators) {
    make(Set::request);
    QComboBox* attribute = control<QComboBox>(row(1), "attribute");
    EXPECT_EQ(itemsOf(attribute),
              QStringList({"URL", "URL host", "URL host name", "URL path", "URL path name", "URL path name (decoded)",
                           "URL query string", "URL scheme", "Method", "Any request header", "Request body",
                           "Request body size"}));
    // A new editor already has one comparison row, set to the first attribute, "URL".
    EXPECT_EQ(itemsOf(control<QComboBox>(row(1), "operator")),
              QStringList({"contains", "begins with", "ends with", "is like", "matches", "is", "is not"}));

    // The scheme's operators come from two templates; the value follows the chosen one.
    choose(attribute, "URL scheme");
    // Fetched only after the attribute is chosen, since that choice decides which operators are
    // offered.
    QComboBox* op = control<QComboBox>(row(1), "operator");
    EXPECT_EQ(itemsOf(op), QStringList({"is", "is not", "begins with"}));
    EXPECT_EQ(itemsOf(control<QComboBox>(row(1), "value")), QStringList({"http", "https", "ws", "wss"}));
    choose(op, "begins with");
    // Only prefixes that make sense are left: "http" also covers https, and "ws" also covers wss.
    EXPECT_EQ(itemsOf(control<QComboBox>(row(1), "value")), QStringList({"http", "ws"}));
    // The first value counts as chosen although nobody picked it.
    EXPECT_EQ(editor->predicate(),
              Predicate::andPredicate({compare("request.url.scheme", Op::beginsWith, text("http"))}));

    make(Set::response);
    // Skips the first twelve titles, as many as the request set lists above, which leaves the four
    // response ones.
    EXPECT_EQ(itemsOf(control<QComboBox>(row(1), "attribute")).mid(12),
              QStringList({"Status code", "Any response header", "Response body", "Response body size"}));
    make(Set::userFilter);
    EXPECT_EQ(itemsOf(control<QComboBox>(row(1), "attribute")).last(), "Imported");
    EXPECT_EQ(itemsOf(control<QComboBox>(row(0), "compoundType")), QStringList({"All", "None", "Any"}));
}

TEST_F(FlowPredicateEditorTest, RowsAreBuiltByButtonsAndKeys) {
    make(Set::response);
    EXPECT_FALSE(control<QPushButton>(row(1), "removeRow")->isEnabled()) << "the last comparison stays";

    QTest::keyClicks(control<QLineEdit>(row(1), "value"), "api.example");
    // One edit for each key: "api.example" has 11 characters.
    EXPECT_EQ(delegate.edits, 11);
    QTest::mouseClick(control<QPushButton>(row(1), "addRow"), Qt::LeftButton);
    ASSERT_EQ(editor->rowWidgets().size(), 3u);
    // The new row comes directly below the one whose button was clicked, hence index 2.
    choose(control<QComboBox>(row(2), "attribute"), "Status code");
    QLineEdit* status = control<QLineEdit>(row(2), "value");
    // Selected first so that typing replaces whatever the field starts with.
    status->selectAll();
    QTest::keyClicks(status, "5x0");  // the letter is refused
    EXPECT_EQ(status->text(), "50");
    // 50 grows to 500 and 5000; the third zero would make 50000, which a signed 16-bit number (at
    // most 32767) cannot hold, and the fourth is refused likewise.
    QTest::keyClicks(status, "0000");  // past 16 bits: refused from the digit that overflows
    EXPECT_EQ(status->text(), "5000");
    choose(control<QComboBox>(row(2), "operator"), "is greater than or equal to");

    // Alt-click adds a group with one row of its own.
    QTest::mouseClick(control<QPushButton>(row(2), "addRow"), Qt::LeftButton, Qt::AltModifier);
    // The rows are now the outer row, URL, status code, the new group and the group's own
    // comparison.
    ASSERT_EQ(editor->rowWidgets().size(), 5u);
    choose(control<QComboBox>(row(3), "compoundType"), "Any");
    choose(control<QComboBox>(row(4), "attribute"), "Method");
    choose(control<QComboBox>(row(4), "value"), "POST");
    choose(control<QComboBox>(row(0), "compoundType"), "All");
    saveGrab(editor.get(), "nested");

    // Subpredicates follow the order of the rows, and the group becomes a nested compound.
    const Predicate expected = Predicate::andPredicate({
        compare("request.urlString", Op::contains, text("api.example"), true),
        compare("response.statusCode", Op::greaterThanOrEqualTo, PredicateValue::integer(5000)),
        Predicate::orPredicate({compare("request.method", Op::equalTo, text("POST"))}),
    });
    EXPECT_EQ(editor->predicate(), expected);

    // Removing the group's last row removes the group.
    QTest::mouseClick(control<QPushButton>(row(4), "removeRow"), Qt::LeftButton);
    // Five rows become three: the comparison goes and its emptied group with it.
    ASSERT_EQ(editor->rowWidgets().size(), 3u);
    QTest::mouseClick(control<QPushButton>(row(1), "removeRow"), Qt::LeftButton);
    ASSERT_EQ(editor->rowWidgets().size(), 2u);
    EXPECT_FALSE(control<QPushButton>(row(1), "removeRow")->isEnabled());
    // With the URL row gone, only the status code comparison is left, which is subpredicate 1 of
    // the expected predicate.
    EXPECT_EQ(editor->predicate(), Predicate::andPredicate({expected.asCompound()->subpredicates[1]}));
}

// Comparisons the rows cannot show are kept, with a notice, until the user changes a row.
TEST_F(FlowPredicateEditorTest, UnshownConditionsAreKeptUntilARowChanges) {
    const Predicate shown = compare("request.url.host", Op::contains, text("example"), true);
    // Only the host has a row here. The port is not among the attributes offered, and the group
    // holds nothing but a status code.
    const Predicate stored = Predicate::andPredicate({
        shown,
        compare("request.url.port", Op::equalTo, PredicateValue::integer(8080)),
        Predicate::orPredicate({compare("response.statusCode", Op::equalTo, PredicateValue::integer(404))}),
    });
    make(Set::request);  // no status code in a request set
    editor->setPredicate(stored);
    EXPECT_TRUE(editor->keepsStoredPredicate());
    EXPECT_FALSE(editor->noticeLabel()->isHidden());
    EXPECT_EQ(editor->noticeLabel()->text(),
              "Some conditions cannot be shown here and are kept; changing the conditions removes them.");
    ASSERT_EQ(editor->rowWidgets().size(), 2u) << "the emptied group is not shown";
    // The whole stored predicate comes back, not just the part that the rows show.
    EXPECT_EQ(editor->predicate(), stored);
    saveGrab(editor.get(), "unshown");

    // A single key is enough to count as a change: "example" becomes "examples", and from then on
    // the result is built from the rows alone.
    QTest::keyClicks(control<QLineEdit>(row(1), "value"), "s");
    EXPECT_FALSE(editor->keepsStoredPredicate());
    EXPECT_TRUE(editor->noticeLabel()->isHidden());
    EXPECT_EQ(editor->predicate(),
              Predicate::andPredicate({compare("request.url.host", Op::contains, text("examples"), true)}));

    // A stored condition without comparisons is read back as it is, for its owner to refuse.
    const Predicate empty = Predicate::andPredicate({});
    editor->setPredicate(empty);
    EXPECT_EQ(editor->predicate(), empty);
    EXPECT_TRUE(editor->noticeLabel()->isHidden());
    EXPECT_FALSE(FlowPredicateEditor::hasComparison(editor->predicate()));
    // A blank comparison row is still shown for the user to fill in, but it does not enter the
    // predicate until it is edited.
    EXPECT_EQ(editor->rowWidgets().size(), 2u);
}

} // namespace
