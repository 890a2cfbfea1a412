/*
 * Drives the editor mostly through direct Scintilla messages, whose positions are byte offsets
 * into the UTF-8 text; the conversion methods turn them into characters or UTF-16 units. A flag
 * raised while text is set from code separates that from the user's edits. Changing the lexer or
 * the gutter goes through the remembered current-line choice, so that the two can be called in any
 * order.
 */
#include "Quorvel/Views/CodeEditorView.h"

#include "Quorvel/Util/CodeAppearance.h"
#include "Quorvel/Util/Fonts.h"

#include <Qsci/qscilexerbash.h>
#include <Qsci/qscilexercss.h>
#include <Qsci/qscilexerhtml.h>
#include <Qsci/qscilexerjavascript.h>
#include <Qsci/qscilexerpython.h>

#include <QFontMetrics>

namespace Quorvel {

namespace {

// The caller's parent object owns the lexer. Null, for an unknown or empty name, makes setLexer
// remove the colouring.
QsciLexer* makeLexer(const QString& name, QObject* parent) {
    if (name == QLatin1String("Javascript") || name == QLatin1String("JavaScript")) return new QsciLexerJavaScript(parent);
    if (name == QLatin1String("CSS")) return new QsciLexerCSS(parent);
    if (name == QLatin1String("HTML")) return new QsciLexerHTML(parent);
    if (name == QLatin1String("shell")) return new QsciLexerBash(parent);
    if (name == QLatin1String("python")) return new QsciLexerPython(parent);
    return nullptr;
}

} // namespace

CodeEditorView::CodeEditorView(QWidget* parent) : QsciScintilla(parent) {
    setUtf8(true);
    setFrameShape(QFrame::NoFrame);
    setWrapMode(WrapNone);
    setMarginLineNumbers(0, true);
    // Room for five digits plus 8 pixels, fixed whatever the number of lines.
    setMarginWidth(0, QFontMetrics(codeFont()).horizontalAdvance(QStringLiteral("00000")) + 8);
    setMarginWidth(1, 0);
    setAutoIndent(false);
    setBraceMatching(NoBraceMatch);
    // Long single lines (minified bodies) would otherwise be measured whole for the scroll bar.
    SendScintilla(SCI_SETSCROLLWIDTHTRACKING, 1);
    SendScintilla(SCI_SETSCROLLWIDTH, 1);
    styleCodeView(this);
    connect(this, &QsciScintilla::textChanged, this, [this] {
        if (!settingText_) emit userTextChanged();
    });
}

CodeEditorView::~CodeEditorView() = default;

void CodeEditorView::setSyntaxName(const QString& name) {
    // The second test checks that a lexer is present exactly when a name is set. An unknown name
    // has none, so repeating it goes through the steps below again.
    if (name == syntaxName_ && (lexer() != nullptr) == !name.isEmpty()) return;
    syntaxName_ = name;
    // Fetched before setLexer replaces it and deleted only afterwards, when the editor no longer
    // refers to it.
    QsciLexer* old = lexer();
    setLexer(makeLexer(name, this));
    delete old;
    styleCodeView(this);
    setCaretLineVisible(currentLineShown_);
}

void CodeEditorView::setUtf8Text(std::string_view text) {
    settingText_ = true;
    const bool wasReadOnly = isReadOnly();
    // Scintilla ignores text changes while read-only, so the state is lifted for the replacement
    // and put back at the end.
    if (wasReadOnly) setReadOnly(false);
    SendScintilla(SCI_CLEARALL);
    // The length is passed explicitly, so the view needs no terminating zero and zero bytes inside
    // the text are kept.
    SendScintilla(SCI_APPENDTEXT, static_cast<unsigned long>(text.size()), text.data());
    // Without this, undo would bring back the previous text.
    SendScintilla(SCI_EMPTYUNDOBUFFER);
    SendScintilla(SCI_GOTOPOS, 0L);
    if (wasReadOnly) setReadOnly(true);
    settingText_ = false;
}

std::string CodeEditorView::utf8Text() const {
    const int length = byteLength();
    if (length <= 0) return {};
    // The pointer into Scintilla's buffer holds only until the text changes, so the bytes are
    // copied out at once.
    const auto* bytes = reinterpret_cast<const char*>(SendScintilla(SCI_GETCHARACTERPOINTER));
    return std::string(bytes, static_cast<std::size_t>(length));
}

int CodeEditorView::byteLength() const {
    return static_cast<int>(SendScintilla(SCI_GETLENGTH));
}

// The column counts characters, not bytes: on a line starting at byte 10 with "é" (two bytes),
// position 12 is column 1.
std::pair<int, int> CodeEditorView::lineAndColumn(int position) const {
    const int line = static_cast<int>(SendScintilla(SCI_LINEFROMPOSITION, static_cast<unsigned long>(position)));
    const int lineStart = static_cast<int>(SendScintilla(SCI_POSITIONFROMLINE, static_cast<unsigned long>(line)));
    return {line, characterCount(lineStart, position)};
}

int CodeEditorView::characterCount(int from, int to) const {
    if (to <= from) return 0;
    return static_cast<int>(SendScintilla(SCI_COUNTCHARACTERS, static_cast<unsigned long>(from), static_cast<long>(to)));
}

std::pair<int, int> CodeEditorView::selectionPositions() const {
    const int start = static_cast<int>(SendScintilla(SCI_GETSELECTIONSTART));
    const int end = static_cast<int>(SendScintilla(SCI_GETSELECTIONEND));
    return {std::min(start, end), std::max(start, end)};
}

void CodeEditorView::selectPositions(int from, int to) {
    // The selection's start is passed last because Scintilla favours that end when the range does
    // not fit.
    SendScintilla(SCI_SETSEL, static_cast<unsigned long>(from), static_cast<long>(to));
    // Setting the selection scrolls to its end; a selection wider than the view shows from its start.
    SendScintilla(SCI_SCROLLRANGE, static_cast<unsigned long>(to), static_cast<long>(from));
}

// In "a😀b" the emoji takes four bytes but two code units, so byte position 5 gives offset 3, and
// positionAtUtf16Offset(3) gives 5 again.
int CodeEditorView::utf16Offset(int position) const {
    return static_cast<int>(SendScintilla(SCI_COUNTCODEUNITS, 0UL, static_cast<long>(position)));
}

int CodeEditorView::positionAtUtf16Offset(int offset) const {
    return static_cast<int>(SendScintilla(SCI_POSITIONRELATIVECODEUNITS, 0UL, static_cast<long>(offset)));
}

void CodeEditorView::setGutterAndCurrentLineShown(bool shown) {
    setMarginLineNumbers(0, shown);
    setMarginWidth(0, shown ? QFontMetrics(codeFont()).horizontalAdvance(QStringLiteral("00000")) + 8 : 0);
    // Remembered so that setSyntaxName can restore it after styling the view again.
    currentLineShown_ = shown;
    setCaretLineVisible(shown);
}

} // namespace Quorvel
