// The content editors of the rule kinds, driven by clicks and keys: what each reads from its
// controls, what it refuses and why, and what it shows for a stored content.

#include "Quorvel/Controllers/Sidebar/UserRule/Anticache/AnticacheRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/BodyModification/BodyModificationRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Breakpoint/BreakpointRuleContentEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HeaderModification/HeaderModificationRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/HostRemapping/HostRemappingRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalRuleContentEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRuleEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/StringModificationEditor.h"
#include "Quorvel/Controllers/Sidebar/UserRule/URLRewrite/URLRewriteRuleContentEditor.h"
#include "Quorvel/Views/CodeEditorView.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "tests/Quorvel/Controllers/Sidebar/UserFilter/EditorTesting.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

using namespace Quorvel;
using TolvanEditorTest::choose;
using TolvanEditorTest::itemsOf;
using TolvanWindowTest::saveGrab;
using TolvanWindowTest::waitFor;

// Counts change notices without noting which editor sent them. One instance can serve several
// editors in a test, so its count is a running total over them, as in EditsReachTheDelegate.
class CountingDelegate : public RuleContentEditorDelegate {
public:
    void ruleContentEditorDidChange(RuleContentEditor&) override { ++changes; }
    int changes = 0;
};

// Builds an editor as a window of its own, attaches the delegate and makes the window active so
// that typed keys find a focus. Events are processed before returning, so callers get an editor
// that has already been shown. The delegate is passed as a plain pointer and has to outlive the
// editor; the tests declare it first, so it is destroyed last.
template <typename Editor>
std::unique_ptr<Editor> shown(CountingDelegate& delegate) {
    auto editor = std::make_unique<Editor>();
    editor->setRuleContentEditorDelegate(&delegate);
    editor->show();
    QApplication::setActiveWindow(editor.get());
    TolvanWindowTest::processEvents();
    return editor;
}

// A stored content loaded and read back unchanged, for every kind whose controls can hold it.
TEST(RuleContentEditors, StoredContentsReadBackUnchanged) {
    CountingDelegate delegate;
    {
        auto editor = shown<BreakpointRuleContentEditor>(delegate);
        // The four combinations run on one editor, so each load has to overwrite the one before:
        // going from (false, true) to (true, false) both boxes must change.
        for (bool request : {false, true})
            for (bool response : {false, true}) {
                editor->setContent(BreakpointRule::Content(request, response));
                EXPECT_EQ(editor->content(), BreakpointRule::Content(request, response));
            }
        EXPECT_EQ(editor->allowedFilterType(), RuleEditorAllowedFilterType::predicate(FlowPredicateRowTemplateSet::response));
    }
    {
        auto editor = shown<BlockingRuleEditor>(delegate);
        using B = BlockingRule::Content::BlockingBehaviour;
        for (B behaviour : {B::abort, B::status403, B::status503}) {
            editor->setContent(BlockingRule::Content(behaviour));
            EXPECT_EQ(editor->content()->blockingBehaviour, behaviour);
        }
        // The loop ends on status503, so the text for aborting shows that loading nothing goes
        // back to the default instead of leaving the last choice.
        editor->setContent(std::nullopt);
        EXPECT_EQ(editor->behaviourSelectionButton()->currentText(), "aborting the connection");
    }
    {
        auto editor = shown<AnticacheRuleEditor>(delegate);
        // Read before anything is loaded, so this is the state the editor is built with.
        EXPECT_EQ(editor->content(), AnticacheRule::Content(true, true, true, true)) << "all on at first";
        // Differs from the default in three of the four flags, so the reset below has to turn
        // three boxes back on.
        const AnticacheRule::Content mixed(false, true, false, false);
        editor->setContent(mixed);
        EXPECT_EQ(editor->content(), mixed);
        editor->setContent(std::nullopt);
        EXPECT_EQ(editor->content(), AnticacheRule::Content(true, true, true, true));
    }
    {
        auto editor = shown<HostRemappingRuleEditor>(delegate);
        using Host = HostRemappingRule::Content::Host;
        // One pair has ports and the other has none. A missing port must come back as missing, not
        // as 0, which is a port of its own (see HostTextsSplitAtAPortOnly).
        const HostRemappingRule::Content stored({{Host{"api.example", 8443}, Host{"127.0.0.1", 9000}},
                                                 {Host{"old.example", std::nullopt}, Host{"new.example", std::nullopt}}});
        editor->setContent(stored);
        // content() gives an optional, and an empty one equals no content, so a refused read fails
        // here without a separate check.
        EXPECT_EQ(editor->content(), stored);
        EXPECT_FALSE(editor->isBordered());
        EXPECT_EQ(editor->allowedFilterType(), RuleEditorAllowedFilterType::all());
    }
    {
        auto editor = shown<HeaderModificationRuleEditor>(delegate);
        using H = HeaderModificationRule::Content;
        // The same name twice and an empty value: the headers are an ordered list, so an editor
        // that keyed its rows by name or dropped rows with no value would fail here.
        const H stored({{"X-Trace", "on"}, {"X-Trace", "twice"}, {"Cookie", ""}}, H::NameConflictBehaviour::append,
                       HTTPMessageTypes{true, false});
        editor->setContent(stored);
        EXPECT_EQ(editor->content(), stored);
        // Loading nothing has to undo three separate controls: the rows, the behaviour (append
        // until now) and the message types.
        editor->setContent(std::nullopt);
        EXPECT_TRUE(editor->headersEditor()->items().empty());
        EXPECT_EQ(editor->behaviourPopupButton()->currentText(), "Override");
        EXPECT_EQ(editor->messageTypesEditor()->messageTypes(), HTTPMessageTypes{});
    }
    {
        auto editor = shown<URLRewriteRuleContentEditor>(delegate);
        const URLRewriteRule::Content stored(URLRewriteRule::Content::RewriteTarget::urlPath,
                                             StringModification::regex(*RegularExpression::make("^/v1/(.*)"), "/v2/$1"));
        editor->setContent(stored);
        EXPECT_EQ(editor->content(), stored);
        EXPECT_EQ(editor->targetExampleLabel()->text(), "Example: /foo/bar?name=value");
    }
    {
        auto editor = shown<BodyModificationRuleEditor>(delegate);
        // The flag is true here, while the typed keyword in KindsFieldsAndRefusals reads back with
        // false, so the two tests cover both values.
        const BodyModificationRule::Content stored(StringModification::keyword("cat", "dog", true), HTTPMessageTypes{false, true});
        editor->setContent(stored);
        EXPECT_EQ(editor->content(), stored);
        editor->setContent(std::nullopt);
        EXPECT_EQ(editor->messageTypesEditor()->messageTypes(), HTTPMessageTypes{});
    }
}

// One editor goes through the kinds in turn and its fields carry over from step to step: the "dog"
// typed at the start is the replacement for the keyword, then for the regex, and at last the
// arbitrary value. Changing the order of the steps changes what the later ones read.
TEST(StringModificationEditor, KindsFieldsAndRefusals) {
    // The argument names the kinds to leave out of the pop-up: with urlPattern given, the other
    // three remain.
    StringModificationEditor editor({StringModification::Case::urlPattern});
    editor.show();
    EXPECT_EQ(itemsOf(editor.caseSelectionButton()),
              QStringList({"Find and Replace", "Replace Regex Matches", "Set to Arbitrary Value:"}));

    // Typed, not loaded.
    QTest::keyClicks(editor.replacementField(), "dog");
    // The read comes before the message because reading is what checks the fields and sets the
    // message. The replacement is filled and the pattern is not, so the refusal is about the
    // keyword.
    EXPECT_FALSE(editor.stringModification());
    EXPECT_EQ(editor.editingErrorMessage(), "The keyword cannot be empty.");
    QTest::keyClicks(editor.patternInputField(), "cat");
    EXPECT_EQ(editor.stringModification(), StringModification::keyword("cat", "dog", false));

    choose(editor.caseSelectionButton(), "Replace Regex Matches");
    // Switching the kind does not empty the pattern field. Without clear() the keys would add to
    // the "cat" typed before.
    editor.patternInputField()->clear();
    QTest::keyClicks(editor.patternInputField(), "(unclosed");
    EXPECT_FALSE(editor.stringModification());
    EXPECT_EQ(editor.editingErrorMessage(), "Invalid regular expression pattern.");
    editor.patternInputField()->clear();
    QTest::keyClicks(editor.patternInputField(), "c(a)t");
    QTest::mouseClick(editor.caseInsensitiveCheckBox(), Qt::LeftButton);
    const auto regex = editor.stringModification();
    ASSERT_TRUE(regex);
    EXPECT_EQ(*regex, StringModification::regex(*RegularExpression::make("c(a)t", RegularExpression::caseInsensitive), "dog"));
    // Emptied before the reload, so that the checked box below has to come from the loaded regex
    // and not from the click above.
    editor.setStringModification(std::nullopt);
    editor.setStringModification(regex);
    EXPECT_TRUE(editor.caseInsensitiveCheckBox()->isChecked());

    // The arbitrary value is the replacement text, kept across the switch.
    choose(editor.caseSelectionButton(), "Set to Arbitrary Value:");
    // The pattern line and the replacement's label go, but the replacement field stays in use: it
    // now holds the value itself.
    EXPECT_TRUE(editor.patternLine()->isHidden());
    EXPECT_TRUE(editor.replacementLabel()->isHidden());
    EXPECT_EQ(editor.stringModification(), StringModification::arbitrary("dog"));
    saveGrab(&editor, "arbitrary");

    // A kind the pop-up does not offer selects nothing, and reading gives no new message.
    editor.setStringModification(StringModification::urlPattern(*URLPattern::compile("/a/:b"), *URLPattern::compile("/c/:b")));
    // An index of -1 is how a QComboBox says that nothing is selected.
    EXPECT_EQ(editor.caseSelectionButton()->currentIndex(), -1);
    EXPECT_FALSE(editor.stringModification());
    // This is still the message from "(unclosed". Neither the successful reads nor the loads since
    // then cleared it, so a message tells something about a read only straight after that read was
    // refused.
    EXPECT_EQ(editor.editingErrorMessage(), "Invalid regular expression pattern.");
}

// The expected counts are running totals on one delegate: 1 for the response box, still 1 after
// the delegate is taken off, 4 after a click and two typed letters in the body editor, 5 after the
// anticache click.
TEST(RuleContentEditors, EditsReachTheDelegate) {
    CountingDelegate delegate;
    auto breakpoint = shown<BreakpointRuleContentEditor>(delegate);
    QTest::mouseClick(breakpoint->responseBreakpointCheckbox(), Qt::LeftButton);
    EXPECT_EQ(delegate.changes, 1);
    EXPECT_EQ(breakpoint->content(), BreakpointRule::Content(false, true));
    breakpoint->setRuleContentEditorDelegate(nullptr);
    // The click still reaches the box, but with no delegate set the count must stay where it was.
    QTest::mouseClick(breakpoint->requestBreakpointCheckbox(), Qt::LeftButton);
    EXPECT_EQ(delegate.changes, 1);

    auto body = shown<BodyModificationRuleEditor>(delegate);
    QTest::mouseClick(body->messageTypesEditor()->requestTypeCheckBox(), Qt::LeftButton);
    // Two letters make two notices, one for each change of the text; with the click before them
    // the count goes from 1 to 4.
    QTest::keyClicks(body->stringModificationEditor()->patternInputField(), "ab");
    EXPECT_EQ(delegate.changes, 4);
    // The replacement was never typed and reads as an empty text. Unlike an empty keyword, that is
    // accepted.
    EXPECT_EQ(body->content(), BodyModificationRule::Content(StringModification::keyword("ab", "", false), {true, false}));

    auto anticache = shown<AnticacheRuleEditor>(delegate);
    EXPECT_EQ(anticache->checkBoxes()[1]->text() + anticache->headerLists()[1]->text(),
              "Add the requests headers: Pragma: no-cache, Cache-Control: no-cache");
    QTest::mouseClick(anticache->headerLists()[0], Qt::LeftButton);  // the list toggles its box too
    // One click on the list gives one notice, though both the list and its box take part in it.
    EXPECT_EQ(delegate.changes, 5);
    EXPECT_EQ(anticache->content(), AnticacheRule::Content(false, true, true, true));
    saveGrab(anticache.get(), "anticache");
}

// Names that are not HTTP tokens, and values that would break the head, are refused.
TEST(HeaderModificationRuleEditor, RefusesHeadsThatWouldBeMalformed) {
    CountingDelegate delegate;
    auto editor = shown<HeaderModificationRuleEditor>(delegate);
    struct Case {
        NameValueItem row;
        const char* message;
    };
    // A name of blanks counts as empty, but blanks around a real name are not trimmed away: "
    // X-Trace" is refused and quoted with its blank. The value with a line break would be written
    // as two header lines. The NUL is added as a QChar because a plain literal would end at it.
    const std::vector<Case> cases{
        {{"   ", "x"}, "Header names cannot be empty."},
        {{"", "x"}, "Header names cannot be empty."},
        {{"X Trace", "x"}, "Invalid header names or values are not allowed. Check the header \"X Trace\"."},
        {{" X-Trace", "x"}, "Invalid header names or values are not allowed. Check the header \" X-Trace\"."},
        {{"X-Trace:", "x"}, "Invalid header names or values are not allowed. Check the header \"X-Trace:\"."},
        {{"X-Tr\u00e4ce", "x"}, "Invalid header names or values are not allowed. Check the header \"X-Tr\u00e4ce\"."},
        {{"X-Trace", "a\r\nInjected: 1"}, "Invalid header names or values are not allowed. Check the header \"X-Trace\"."},
        {{"X-Trace", QString("a") + QChar(0) + "b"}, "Invalid header names or values are not allowed. Check the header \"X-Trace\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A valid row comes first, so the check has to go on past it, and the message has to name
        // the faulty header and not just the first one.
        editor->headersEditor()->setItems({{"Accept", "*/*"}, c.row});
        EXPECT_FALSE(editor->content());
        // The expected text is decoded as UTF-8 because one case has a letter outside ASCII.
        EXPECT_EQ(editor->editingErrorMessage(), QString::fromUtf8(c.message));
    }
    // An empty value is allowed; the name is what may not be empty.
    editor->headersEditor()->setItems({{"X-Empty", ""}});
    ASSERT_TRUE(editor->content());
    EXPECT_EQ(editor->content()->headers[0].value, "");
}

TEST(HostRemappingRuleEditor, HostTextsSplitAtAPortOnly) {
    CountingDelegate delegate;
    auto editor = shown<HostRemappingRuleEditor>(delegate);
    using Host = HostRemappingRule::Content::Host;
    // A text splits only at a single colon followed by a port number. "b.example:0" gives port 0,
    // while 99999 is above the highest port, 65535, so that whole text stays the host. Nothing
    // after the colon, or two colons as in "d:e:80", also leaves the text whole.
    editor->nameValueEditor()->setItems(
        {{"a.example:99999", "b.example:0"}, {"c.example:", "d:e:80"}, {"", "f.example:http"}});
    const auto content = editor->content();
    ASSERT_TRUE(content);
    ASSERT_EQ(content->items.size(), 3u);
    EXPECT_EQ(content->items[0].matching, (Host{"a.example:99999", std::nullopt}));
    EXPECT_EQ(content->items[0].target, (Host{"b.example", 0}));
    EXPECT_EQ(content->items[1].matching, (Host{"c.example:", std::nullopt}));
    EXPECT_EQ(content->items[1].target, (Host{"d:e:80", std::nullopt}));
    // An empty host is kept as a row and not refused, unlike an empty header name in the header
    // editor.
    EXPECT_EQ(content->items[2].matching, (Host{"", std::nullopt}));
    saveGrab(editor.get(), "rows");
}

TEST(MapLocalRuleContentEditor, ChoosingTargetsPrefixAndIndexNames) {
    QTemporaryDir folder;
    const QString file = folder.filePath("page.html");
    // Opening for writing is what creates the file, and the temporary QFile closes it at the end
    // of the statement, so an empty page.html is there before the chooser is asked for it.
    QFile(file).open(QIODevice::WriteOnly);
    CountingDelegate delegate;
    auto editor = shown<MapLocalRuleContentEditor>(delegate);
    EXPECT_TRUE(editor->pathPrefixLine()->isHidden());
    EXPECT_FALSE(editor->content());
    EXPECT_EQ(editor->editingErrorMessage(), "You need to choose a file/folder.");

    // The file dialog, driven by typing the path.
    QTest::mouseClick(editor->chooseButton(), Qt::LeftButton);
    // The click returns while the dialog is still open, which lets the test go on and drive it.
    // The pointer is checked before the visibility because there may be no chooser yet.
    ASSERT_TRUE(waitFor([&] { return editor->openChooser() && editor->openChooser()->isVisible(); }));
    QFileDialog* chooser = editor->openChooser();
    EXPECT_EQ(chooser->windowModality(), Qt::WindowModal);
    // This is the object name of the name field inside Qt's own dialog. A native system dialog has
    // no such child, so the test stops here if one is in use.
    auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    // The name typed next is relative, so the dialog must be in the temporary folder first.
    chooser->setDirectory(folder.path());
    QTest::keyClicks(name, "page.html");
    auto* buttons = chooser->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
    // The editor gives no open chooser once the dialog is done; the path and the content are read
    // after that.
    ASSERT_TRUE(waitFor([&] { return !editor->openChooser(); }));
    EXPECT_EQ(editor->pathField()->text(), file);
    auto content = editor->content();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->bookmarkedURL, MapLocalRule::Content::bookmark(file.toStdString(), false));
    EXPECT_EQ(content->pathPrefixForFolder, std::nullopt) << "no prefix for a file";

    // Switching to a folder drops the file; the prefix keeps its slash.
    choose(editor->targetSelectionPopupButton(), "folder");
    EXPECT_FALSE(editor->pathPrefixLine()->isHidden());
    EXPECT_FALSE(editor->bookmarkedURL());
    editor->choosePath(folder.path());
    // Typing over the selection replaces the slash too, so the "/" in "/static" is put back by the
    // editor.
    editor->pathPrefixTextField()->selectAll();
    QTest::keyClicks(editor->pathPrefixTextField(), "static");
    EXPECT_EQ(editor->pathPrefixTextField()->text(), "/static");
    editor->pathPrefixTextField()->selectAll();
    QTest::keyClick(editor->pathPrefixTextField(), Qt::Key_Backspace);
    // Deleting the whole text leaves the slash, and the keys typed next land after it, giving
    // "/static" again.
    EXPECT_EQ(editor->pathPrefixTextField()->text(), "/");
    QTest::keyClicks(editor->pathPrefixTextField(), "static");
    editor->defaultIndexPageTextField()->clear();
    // Split at the commas this gives "  home.html ", an empty part, " index.htm" and another empty
    // part. The blanks are trimmed and the empty parts dropped, which leaves two names.
    QTest::keyClicks(editor->defaultIndexPageTextField(), "  home.html ,, index.htm,");
    choose(editor->behaviourSelectionPopupButton(), "Skip this rule and proceed the request");
    saveGrab(editor.get(), "folder");
    content = editor->content();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->pathPrefixForFolder, "/static");
    EXPECT_EQ(content->defaultIndexPageFilenames, (std::vector<std::string>{"home.html", "index.htm"}));
    EXPECT_EQ(content->behaviour, MapLocalRule::Content::Behaviour::sendRequestIfFileNotExist);

    // Stored: a folder with its prefix, then nothing.
    editor->setContent(std::nullopt);
    editor->setContent(content);
    EXPECT_EQ(editor->content(), content);
    editor->setContent(std::nullopt);
    EXPECT_EQ(editor->defaultIndexPageTextField()->text(), "");
    EXPECT_EQ(editor->targetSelectionPopupButton()->currentText(), "file");
}

TEST(ScriptingRuleEditor, LightsFollowTheCompiledScript) {
    CountingDelegate delegate;
    auto editor = shown<ScriptingRuleEditor>(delegate);
    EXPECT_TRUE(QString::fromStdString(editor->codeEditor()->utf8Text()).startsWith("//Documentation: "));
    // The example defines both functions, yet the lights are off: they change when content()
    // compiles the script, not when the editor is filled at the start.
    EXPECT_FALSE(editor->onRequestLightIsOn());
    auto example = editor->content();
    ASSERT_TRUE(example) << editor->editingErrorMessage()->toStdString();
    EXPECT_TRUE(editor->onRequestLightIsOn());
    EXPECT_TRUE(editor->onResponseLightIsOn());
    saveGrab(editor.get(), "example");

    struct Case {
        const char* script;
        bool compiles, onRequest, onResponse;
    };
    // A light needs a function: "var onRequest = 3" compiles but leaves its light off, and an
    // empty script compiles with both off. The throw is valid syntax and is still refused, so
    // compiling also runs the top level. A refused script leaves both lights off.
    for (const Case& c : std::vector<Case>{{"function onRequest(flow) {}", true, true, false},
                                           {"var onRequest = 3; function onResponse(f) {}", true, false, true},
                                           {"", true, false, false},
                                           {"function onRequest(flow) {", false, false, false},
                                           {"throw new Error('no')", false, false, false}}) {
        SCOPED_TRACE(c.script);
        editor->setContent(std::nullopt);
        editor->codeEditor()->setFocus();
        editor->codeEditor()->selectAll();
        // The old text is deleted by a key of its own because the empty script types nothing that
        // could replace the selection.
        QTest::keyClick(editor->codeEditor()->viewport(), Qt::Key_Delete);
        QTest::keyClicks(editor->codeEditor()->viewport(), c.script);
        const auto content = editor->content();
        EXPECT_EQ(content.has_value(), c.compiles);
        if (!c.compiles) {
            EXPECT_FALSE(editor->editingErrorMessage().value_or("").isEmpty());
        }
        if (content) {
            // The code must equal the keys typed, so a bracket or indent added by the editor on
            // its own would show up here.
            EXPECT_EQ(content->code(), c.script);
        }
        EXPECT_EQ(editor->onRequestLightIsOn(), c.onRequest);
        EXPECT_EQ(editor->onResponseLightIsOn(), c.onResponse);
    }
    // The exact number depends on how many keys the scripts take, so the test asks just for some
    // notices.
    EXPECT_GT(delegate.changes, 0);
    // Typing alone leaves the lights.
    editor->setContent(*example);
    EXPECT_TRUE(editor->onRequestLightIsOn());
    QTest::keyClicks(editor->codeEditor()->viewport(), "syntax error (");
    EXPECT_TRUE(editor->onRequestLightIsOn());
}

// A stored content whose script runs no more (its top level never came back from a regular
// expression's match) says why above the lights; a script read from the editor, as an applied edit
// reads it, starts afresh and the notice goes. Nothing said why such a rule never acted.
TEST(ScriptingRuleEditor, AStuckScriptSaysSoUntilEdited) {
    // Puts the limit back when the test ends, also when an ASSERT returns early. The limit is set
    // through a static call and would otherwise stay at one second for the tests that follow.
    struct LimitReset {
        ~LimitReset() { CoreTolvan::ScriptTimeLimit::setSeconds(CoreTolvan::ScriptTimeLimit::defaultSeconds); }
    } limitReset;
    CoreTolvan::ScriptTimeLimit::setSeconds(1);
    // The text has no b, so the match can only fail after trying the ways to share the letters
    // among the six a* runs: about 1.7 billion from the first position alone, far more than fit
    // into one second. The function on the line before is declared properly, which makes the dark
    // lights below tell something.
    const auto stuck = ScriptingRule::Content::compile("function onRequest(flow) {}\n/a*a*a*a*a*a*b/.test('a'.repeat(100));");
    // compile() still hands back a content when the limit is reached, marked as stuck. The rest of
    // the test rests on that mark.
    ASSERT_TRUE(stuck.stuck());
    CountingDelegate delegate;
    auto editor = shown<ScriptingRuleEditor>(delegate);
    editor->resize(640, 420);
    editor->setContent(stuck);
    TolvanWindowTest::processEvents();
    EXPECT_FALSE(editor->onRequestLightIsOn()) << "which functions it defines is not known";
    EXPECT_FALSE(editor->onResponseLightIsOn());
    EXPECT_TRUE(editor->stuckNotice()->isVisible());
    EXPECT_TRUE(editor->stuckNotice()->text().startsWith(
        QStringLiteral("The script's top level never came back from a step of the engine")))
        << editor->stuckNotice()->text().toStdString();
    saveGrab(editor.get(), "stuck");

    editor->codeEditor()->setFocus();
    editor->codeEditor()->selectAll();
    QTest::keyClick(editor->codeEditor()->viewport(), Qt::Key_Delete);
    QTest::keyClicks(editor->codeEditor()->viewport(), "function onRequest(flow) {}");
    // Reading compiles the new text, and that is the step that takes the notice away; the checks
    // below come after it for that reason.
    const auto edited = editor->content();
    ASSERT_TRUE(edited);
    EXPECT_FALSE(edited->stuck());
    EXPECT_FALSE(editor->stuckNotice()->isVisible());
    // Loading the edited content must not bring the notice back, since the notice follows the
    // loaded content's stuck().
    editor->setContent(*edited);
    EXPECT_FALSE(editor->stuckNotice()->isVisible());
}

} // namespace
