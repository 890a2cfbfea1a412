#pragma once

#include <Qsci/qsciscintilla.h>

#include <string>
#include <string_view>
#include <utility>

namespace Quorvel {

// The source-code view of the text, code, WebSocket and script editors: QScintilla in UTF-8 with
// the code look. Its syntax colouring is chosen by name: "Javascript" or "JavaScript", "CSS",
// "HTML", "shell", "python", and "" for none.
class CodeEditorView : public QsciScintilla {
    Q_OBJECT

public:
    explicit CodeEditorView(QWidget* parent = nullptr);
    ~CodeEditorView() override;

    // Picks the lexer for a syntax name (an unknown name colours nothing) and applies the code
    // look again, since a new lexer brings its own colours.
    void setSyntaxName(const QString& name);
    const QString& syntaxName() const { return syntaxName_; }

    // The whole text, as UTF-8 bytes, without a detour through QString.
    void setUtf8Text(std::string_view text);
    std::string utf8Text() const;
    // Bytes in the text.
    int byteLength() const;

    // Zero-based line and column (in characters) of a byte position.
    std::pair<int, int> lineAndColumn(int position) const;
    // Characters between two byte positions.
    int characterCount(int from, int to) const;
    // The selection as byte positions, start before end; equal when nothing is selected.
    std::pair<int, int> selectionPositions() const;
    // Selects from one byte position to another and scrolls the selection into view.
    void selectPositions(int from, int to);
    // UTF-16 code units (what QString counts) before a byte position, and the byte position after
    // that many code units.
    int utf16Offset(int position) const;
    int positionAtUtf16Offset(int offset) const;

    // Hides the line-number gutter and the current-line highlight.
    void setGutterAndCurrentLineShown(bool shown);

signals:
    // The user changed the text (not emitted for setUtf8Text).
    void userTextChanged();

private:
    QString syntaxName_;
    bool currentLineShown_ = true;
    bool settingText_ = false;
};

} // namespace Quorvel
