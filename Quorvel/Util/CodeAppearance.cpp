/*
 * Gives Scintilla editors, their lexers and the hex view one look from the named code colours and
 * the code font. styleCodeView paints the editor itself and then passes its lexer to
 * styleCodeLexer, which picks a colour for each lexer style from the words in its description.
 * Colours are looked up when a function runs, so after the application palette changes a view
 * keeps its old colours until it is styled again.
 */
#include "Quorvel/Util/CodeAppearance.h"

#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/Fonts.h"
#include "Quorvel/Views/HexView.h"

#include <QGuiApplication>
#include <QScreen>

#include <Qsci/qscilexer.h>
#include <Qsci/qsciscintilla.h>

namespace Quorvel {

namespace {

// Lexers name their styles ("Comment", "Double-quoted string", "Keyword"); the named colours
// follow those names.
Colors syntaxColor(const QString& description) {
    // The first matching test wins, so the order matters: "keyword" also contains "key" and must
    // be tested before the variable group, or keywords would get codeVariable.
    const QString d = description.toLower();
    if (d.contains(QLatin1String("comment"))) return Colors::codeComment;
    if (d.contains(QLatin1String("string")) || d.contains(QLatin1String("character")) ||
        d.contains(QLatin1String("regular expression")) || d.contains(QLatin1String("cdata")))
        return Colors::codeString;
    if (d.contains(QLatin1String("number"))) return Colors::codeNumber;
    if (d.contains(QLatin1String("keyword")) || d.contains(QLatin1String("command")) || d.contains(QLatin1String("tag")))
        return Colors::codeKeyword;
    if (d.contains(QLatin1String("attribute")) || d.contains(QLatin1String("instruction")) ||
        d.contains(QLatin1String("processing")) || d.contains(QLatin1String("entity")))
        return Colors::codeAttribute;
    if (d.contains(QLatin1String("variable")) || d.contains(QLatin1String("property")) ||
        d.contains(QLatin1String("key")))
        return Colors::codeVariable;
    return Colors::codePlain;
}

// Scintilla sizes its fonts in points: the code font's pixel size is handed over as the point size
// that draws at that many pixels.
QFont scintillaFont() {
    QFont font = codeFont();
    if (font.pixelSize() > 0) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
        // A point is 1/72 inch: the code font's 11 pixels become 11 * 72 / 96 = 8.25 points at 96
        // dpi. 96 also serves when there is no screen or its dpi is not positive.
        font.setPointSizeF(font.pixelSize() * 72.0 / (dpi > 0 ? dpi : 96.0));
    }
    return font;
}

} // namespace

void styleCodeLexer(QsciLexer* lexer) {
    if (!lexer) return;
    lexer->setDefaultPaper(color(Colors::codeBackground));
    lexer->setDefaultColor(color(Colors::codePlain));
    lexer->setDefaultFont(scintillaFont());
    // Style -1 means all styles of the lexer, so this also replaces a paper set on a single style.
    lexer->setPaper(color(Colors::codeBackground), -1);
    lexer->setFont(scintillaFont(), -1);
    for (int style = 0; style < 128; ++style) {
        // Style numbers that the language does not use have an empty description and are skipped.
        const QString description = lexer->description(style);
        if (description.isEmpty()) continue;
        lexer->setColor(color(syntaxColor(description)), style);
    }
}

void styleCodeView(QsciScintilla* editor) {
    if (!editor) return;
    editor->setPaper(color(Colors::codeBackground));
    editor->setColor(color(Colors::codePlain));
    editor->setCaretForegroundColor(color(Colors::codePlain));
    editor->setCaretLineVisible(true);
    editor->setCaretLineBackgroundColor(color(Colors::codeCurrentLine));
    editor->setWhitespaceForegroundColor(color(Colors::codeInvisible));
    editor->setMarginsBackgroundColor(color(Colors::codeBackground));
    editor->setMarginsForegroundColor(color(Colors::codeLineNumber));
    editor->setFoldMarginColors(color(Colors::codeBackground), color(Colors::codeBackground));
    editor->setMarginsFont(scintillaFont());
    editor->setFont(scintillaFont());
    // An editor without a lexer passes null here, which styleCodeLexer ignores.
    styleCodeLexer(editor->lexer());
}

void styleHexView(HexView* hexView) {
    if (!hexView) return;
    hexView->setAntialiasing(true);
    hexView->setBackgroundColor(color(Colors::codeBackground));
}

void styleHexLineGutter(HexLineGutter* gutter) {
    if (!gutter) return;
    gutter->setBackgroundColor(color(Colors::codeBackground));
    gutter->setBorderColor(color(Colors::codeBackground));
    gutter->setDrawsInteriorShadow(false);
}

} // namespace Quorvel
