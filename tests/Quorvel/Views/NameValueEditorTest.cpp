// The name/value editor driven as a user drives it: clicks on cells and on the remove button,
// typing, Tab and Shift-Tab, Ctrl+C.

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/Views/NameValueEditor.h"
#include "Quorvel/Views/NameValueEditorCellDelegate.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

namespace {

using namespace Quorvel;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;
using Item = NameValueEditor::Item;

// Stands in for the editor's owner. It counts notifications and copies the pairs as they are at
// that moment, so a test can tell that the change was already in place when the owner was told.
class RecordingOwner : public NameValueEditorDelegate {
public:
    explicit RecordingOwner(bool copies) : copies_(copies) {}
    void itemsValueChanged(NameValueEditor& editor) override {
        ++changes;
        lastItems = editor.items();
    }
    bool implementsCopiedStringForItems() const override { return copies_; }
    // Writes one "name: value" line for each pair in the order received, with no line break at the
    // end. It does not sort, so the order on the clipboard is the editor's doing.
    QString copiedStringForItems(const std::vector<Item>& items) override {
        QStringList lines;
        for (const Item& item : items) lines << item.name + QStringLiteral(": ") + item.value;
        return lines.join(QLatin1Char('\n'));
    }

    int changes = 0;
    std::vector<Item> lastItems;

private:
    bool copies_;
};

// The editor between two line edits, in a shown and active window.
class NameValueEditorTest : public ::testing::Test {
protected:
    // Called by each test instead of SetUp, so that a test can choose the owner's copy support.
    // The ASSERT at its end leaves this helper alone, not the calling test.
    void makeEditor(bool copies = true) {
        owner = std::make_unique<RecordingOwner>(copies);
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        // The three widgets are created in this order, and Qt's default focus chain follows
        // creation. That puts one line edit before the table and one after it, where the Tab test
        // expects to arrive.
        before = new QLineEdit(window.get());
        editor = new NameValueEditor(QStringLiteral("Name"), QStringLiteral("Value"), QStringLiteral("New Header"),
                                     QStringLiteral("Value"), owner.get(), window.get());
        after = new QLineEdit(window.get());
        layout->addWidget(before);
        layout->addWidget(editor);
        layout->addWidget(after);
        window->resize(420, 260);
        window->show();
        window->activateWindow();
        // Without an active window QApplication::focusWidget() is null, and the helpers that look
        // up the open field would find nothing.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override {
        // The owner is detached before the widgets are destroyed, so closing an open field cannot
        // report to it. The pointer is null if a test never made an editor.
        if (editor) editor->setDelegate(nullptr);
        window.reset();
    }

    QTableView* table() const { return editor->tableView(); }
    // visualRect works in viewport coordinates, which is why the clicks go to the viewport and not
    // to the table itself.
    QPoint cellCenter(int row, int column) const {
        return table()->visualRect(editor->model()->index(row, column)).center();
    }
    void clickCell(int row, int column) {
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::NoModifier, cellCenter(row, column));
    }
    // The open line editor, with the focus.
    QLineEdit* focusedField() const { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); }
    // The cell a focused line editor sits on.
    QModelIndex editedCell() const {
        QLineEdit* field = focusedField();
        // The line edits around the table can have the focus too. Being a child of the viewport is
        // what marks a cell's field; otherwise the result is an invalid index.
        if (!field || field->parentWidget() != table()->viewport()) return {};
        return table()->indexAt(field->geometry().center());
    }
    void typeText(const QString& text) {
        ASSERT_NE(focusedField(), nullptr);
        QTest::keyClicks(focusedField(), text);
    }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // The key goes to whatever has the focus now, so something must have it. Events are then
        // processed so that a move to another cell is complete before the caller looks.
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
        TolvanWindowTest::processEvents();
    }

    // The owner is declared before the window and so outlives it. The raw pointers below belong to
    // the window and dangle once it is reset.
    std::unique_ptr<RecordingOwner> owner;
    std::unique_ptr<QWidget> window;
    QLineEdit* before = nullptr;
    QLineEdit* after = nullptr;
    NameValueEditor* editor = nullptr;
};

TEST_F(NameValueEditorTest, EmptyEditorShowsNoRowReadOnlyAndOneHintRowEditable) {
    makeEditor();
    EXPECT_EQ(table()->model()->rowCount(), 0);
    EXPECT_FALSE(editor->isEditable());
    editor->setEditable(true);
    // An editable table has one row more than it has pairs. With none, that is the single new-item
    // row at index 0.
    EXPECT_EQ(table()->model()->rowCount(), 1);
    EXPECT_TRUE(editor->model()->isNewItemRow(0));
    // saveGrab gives back the path of its picture; loading it again shows that a readable image
    // was written.
    const QImage shot(QString::fromStdString(saveGrab(editor, QStringLiteral("empty-editable")).string()));
    EXPECT_FALSE(shot.isNull());
    // Setting the mode it already has changes nothing.
    editor->setEditable(true);
    EXPECT_EQ(table()->model()->rowCount(), 1);
    EXPECT_EQ(owner->changes, 0);
}

TEST_F(NameValueEditorTest, TypingIntoTheNewItemRowMakesAPairAndKeepsTheCaret) {
    makeEditor();
    editor->setEditable(true);
    clickCell(0, NameValueEditorModel::valueColumn);
    ASSERT_TRUE(waitFor([&] { return editedCell() == editor->model()->index(0, 1); }));
    EXPECT_EQ(focusedField()->placeholderText(), QStringLiteral("Value"));
    typeText(QStringLiteral("x"));
    // Each typed character is one change: "x" gives 1, and "yz" further down brings the total to
    // 3.
    EXPECT_EQ(owner->changes, 1);
    ASSERT_EQ(editor->items().size(), 1u);
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ(editor->items()[0], (Item{QString(), QStringLiteral("x")}));
    EXPECT_EQ(table()->model()->rowCount(), 2);
    EXPECT_TRUE(editor->model()->isNewItemRow(1));
    // The same line editor stays, the caret after the character, and typing goes on into the pair.
    EXPECT_EQ(editedCell(), editor->model()->index(0, 1));
    EXPECT_EQ(focusedField()->cursorPosition(), 1);
    typeText(QStringLiteral("yz"));
    EXPECT_EQ(editor->items()[0].value, QStringLiteral("xyz"));
    EXPECT_EQ(owner->changes, 3);
    EXPECT_EQ(owner->lastItems, editor->items());

    // The name column of the new row makes a pair with an empty value.
    clickCell(1, NameValueEditorModel::nameColumn);
    ASSERT_TRUE(waitFor([&] { return editedCell() == editor->model()->index(1, 0); }));
    // Six letters make one pair, not six: the first creates it and the others go into the same
    // field. The empty value shows that the other column is left alone.
    typeText(QStringLiteral("Accept"));
    ASSERT_EQ(editor->items().size(), 2u);
    EXPECT_EQ(editor->items()[1], (Item{QStringLiteral("Accept"), QString()}));
    saveGrab(window.get(), QStringLiteral("typed"));
}

TEST_F(NameValueEditorTest, EmptyingAFieldKeepsThePair) {
    makeEditor();
    editor->setItems({{QStringLiteral("Host"), QStringLiteral("example.com")}});
    editor->setEditable(true);
    clickCell(0, NameValueEditorModel::nameColumn);
    ASSERT_TRUE(waitFor([&] { return editedCell().isValid(); }));
    // The caret goes to the middle: typing there is kept where it is typed.
    focusedField()->setCursorPosition(2);
    typeText(QStringLiteral("-"));
    EXPECT_EQ(editor->items()[0].name, QStringLiteral("Ho-st"));
    EXPECT_EQ(focusedField()->cursorPosition(), 3);
    // Selecting everything changes no text, and deleting the selection is a single edit. With the
    // hyphen typed before, that makes the 2 changes expected below.
    QTest::keyClick(focusedField(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(focusedField(), Qt::Key_Backspace);
    ASSERT_EQ(editor->items().size(), 1u);
    EXPECT_EQ(editor->items()[0], (Item{QString(), QStringLiteral("example.com")}));
    EXPECT_EQ(owner->changes, 2);
}

TEST_F(NameValueEditorTest, RemoveButtonOnlyOnPairsValueCellsWhileEditable) {
    makeEditor();
    editor->setItems({{QStringLiteral("a"), QStringLiteral("1")},
                      {QStringLiteral("b"), QStringLiteral("2")},
                      {QStringLiteral("c"), QStringLiteral("3")}});
    auto* cells = qobject_cast<NameValueEditorCellDelegate*>(table()->itemDelegate());
    ASSERT_NE(cells, nullptr);
    // The button's place is worked out from the cell's rectangle by the delegate's own function,
    // so the clicks follow any change to its size or margin. The cell is looked up afresh on each
    // call, as removing a pair shifts the rows.
    const auto buttonCenter = [&](int row) {
        return NameValueEditorCellDelegate::removeButtonRect(
                   table()->visualRect(editor->model()->index(row, NameValueEditorModel::valueColumn)))
            .center();
    };
    // Read-only: no button, and a click where it would be removes nothing.
    EXPECT_FALSE(cells->showsRemoveButton(editor->model()->index(1, 1)));
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::NoModifier, buttonCenter(1));
    EXPECT_EQ(editor->items().size(), 3u);

    editor->setEditable(true);
    EXPECT_TRUE(cells->showsRemoveButton(editor->model()->index(1, 1)));
    EXPECT_FALSE(cells->showsRemoveButton(editor->model()->index(1, 0)));
    EXPECT_FALSE(cells->showsRemoveButton(editor->model()->index(3, 1))); // the new-item row
    saveGrab(editor, QStringLiteral("remove-buttons"));

    // Removing row 1 moves "c" up into its place. Two pairs and the new-item row leave 3 rows, and
    // the owner is told once.
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::NoModifier, buttonCenter(1));
    EXPECT_EQ(editor->items(), (std::vector<Item>{{QStringLiteral("a"), QStringLiteral("1")},
                                                 {QStringLiteral("c"), QStringLiteral("3")}}));
    EXPECT_EQ(owner->changes, 1);
    EXPECT_EQ(table()->model()->rowCount(), 3);
    // A press on the button that is released elsewhere removes nothing.
    QTest::mousePress(table()->viewport(), Qt::LeftButton, Qt::NoModifier, buttonCenter(0));
    QTest::mouseRelease(table()->viewport(), Qt::LeftButton, Qt::NoModifier, cellCenter(0, 0));
    EXPECT_EQ(editor->items().size(), 2u);
    EXPECT_EQ(owner->changes, 1);
}

TEST_F(NameValueEditorTest, TabAndShiftTabWalkTheCellsThenLeaveTheTable) {
    makeEditor();
    editor->setItems({{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")}});
    editor->setEditable(true);
    clickCell(0, NameValueEditorModel::nameColumn);
    ASSERT_TRUE(waitFor([&] { return editedCell().isValid(); }));
    // Makes a fresh index for each comparison, since a plain QModelIndex is not meant to be kept
    // while the model can change.
    const auto at = [&](int row, int column) { return editor->model()->index(row, column); };

    press(Qt::Key_Tab);
    EXPECT_EQ(editedCell(), at(0, 1));
    press(Qt::Key_Tab); // a value field goes to the next row's name
    EXPECT_EQ(editedCell(), at(1, 0));
    // Two presses cross row 1, from its name past its value, to row 2. With two pairs, that is the
    // new-item row.
    press(Qt::Key_Tab);
    press(Qt::Key_Tab); // after the last pair comes the new-item row
    EXPECT_EQ(editedCell(), at(2, 0));
    press(Qt::Key_Tab);
    EXPECT_EQ(editedCell(), at(2, 1));
    press(Qt::Key_Tab); // the table's last row: the window's next control
    EXPECT_TRUE(waitFor([&] { return QApplication::focusWidget() == after; }));
    EXPECT_EQ(editor->items().size(), 2u); // walking through the new-item row adds nothing

    clickCell(1, NameValueEditorModel::nameColumn);
    ASSERT_TRUE(waitFor([&] { return editedCell() == at(1, 0); }));
    press(Qt::Key_Backtab);
    EXPECT_EQ(editedCell(), at(0, 1));
    // Shift-Tab can arrive as Key_Backtab or as Key_Tab with the Shift modifier, and both must
    // step back.
    press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(editedCell(), at(0, 0));
    press(Qt::Key_Backtab); // row 0's name: the window's previous control
    EXPECT_TRUE(waitFor([&] { return QApplication::focusWidget() == before; }));
    // Fields were opened and closed in many cells without typing, and none of that counts as a
    // change.
    EXPECT_EQ(owner->changes, 0);
}

TEST_F(NameValueEditorTest, CopyOnlyReadOnlyWithSelectionAndACopyFormat) {
    makeEditor();
    editor->setItems({{QStringLiteral("a"), QStringLiteral("1")},
                      {QStringLiteral("b"), QStringLiteral("2")},
                      {QStringLiteral("c"), QStringLiteral("3")}});
    CommandRouter& router = CommandRouter::shared();
    // A known text is put on the clipboard first, so that an unwanted copy shows up as a
    // difference.
    QApplication::clipboard()->setText(QStringLiteral("untouched"));
    table()->setFocus();
    ASSERT_TRUE(waitFor([&] { return table()->hasFocus(); }));

    // Nothing selected: the editor does not claim Copy, and Ctrl+C leaves the clipboard alone.
    EXPECT_NE(router.targetFor(QStringLiteral("copy:")), static_cast<CommandTarget*>(editor));
    QTest::keyClick(table(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("untouched"));

    // Rows picked bottom first come out in row order.
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::NoModifier, cellCenter(2, 0));
    // Control adds row 0 to the selected row 2. The clicks fall in different columns, yet whole
    // pairs are copied, so the column does not matter.
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::ControlModifier, cellCenter(0, 1));
    EXPECT_EQ(router.targetFor(QStringLiteral("copy:")), static_cast<CommandTarget*>(editor));
    EXPECT_TRUE(router.action(QStringLiteral("copy:"))->isEnabled());
    QTest::keyClick(table(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("a: 1\nc: 3"));
    saveGrab(editor, QStringLiteral("selected"));

    // Editable: no Copy.
    QApplication::clipboard()->setText(QStringLiteral("untouched"));
    editor->setEditable(true);
    // Everything is selected, so a missing selection cannot be the reason for the refusal; the
    // editable mode alone is. Calling copy() directly must respect it as well.
    table()->selectAll();
    EXPECT_FALSE(editor->canPerform(QStringLiteral("copy:")));
    editor->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("untouched"));

    // An owner without a copy format: no Copy either.
    editor->setEditable(false);
    table()->selectAll();
    EXPECT_TRUE(editor->canPerform(QStringLiteral("copy:")));
    // This owner is a local, so the fixture's owner is put back at the end of the test, before the
    // local is destroyed and while the editor still lives.
    RecordingOwner plain(false);
    editor->setDelegate(&plain);
    EXPECT_FALSE(editor->canPerform(QStringLiteral("copy:")));
    QTest::keyClick(table(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("untouched"));
    editor->setDelegate(owner.get());
}

TEST_F(NameValueEditorTest, ReplacingThePairsTellsNoOneAndReadOnlyCellsDoNotEdit) {
    makeEditor();
    editor->setItems({{QStringLiteral("k"), QStringLiteral("v")}});
    EXPECT_EQ(table()->model()->rowCount(), 1);
    EXPECT_EQ(owner->changes, 0);
    // A double click opens a read-only line editor: its text can be selected, not changed.
    clickCell(0, 1); // a double click is a click, then a second press
    QTest::mouseDClick(table()->viewport(), Qt::LeftButton, Qt::NoModifier, cellCenter(0, 1));
    ASSERT_TRUE(waitFor([&] { return editedCell().isValid(); }));
    EXPECT_TRUE(focusedField()->isReadOnly());
    QTest::keyClicks(focusedField(), QStringLiteral("zz"));
    EXPECT_EQ(editor->items()[0].value, QStringLiteral("v"));
    EXPECT_EQ(owner->changes, 0);
    // The read-only field is still open when its row disappears, so replacing the pairs has to
    // cope with an open editor.
    editor->setItems({});
    EXPECT_EQ(table()->model()->rowCount(), 0);
    EXPECT_EQ(owner->changes, 0);
    EXPECT_EQ((Item{QStringLiteral("n"), QStringLiteral("v")}).description(), QStringLiteral("Item(name: n, value: v)"));
}

} // namespace
