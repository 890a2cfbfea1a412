#pragma once

class QsciLexer;
class QsciScintilla;

namespace Quorvel {

class HexLineGutter;
class HexView;

// Gives a code view the application's look: background, text, current line, invisibles, gutter,
// syntax colours of its lexer (when it has one) and the code font. Call again after setting a
// new lexer.
void styleCodeView(QsciScintilla* editor);
// The syntax colours and font for one lexer, by what each of its styles describes.
void styleCodeLexer(QsciLexer* lexer);
// A hex view: antialiased text on the one background "codeBackground".
void styleHexView(HexView* hexView);
// A hex view's offset gutter: background and border "codeBackground", no interior shadow.
void styleHexLineGutter(HexLineGutter* gutter);

} // namespace Quorvel
