#pragma once

#include <QTextEdit>
#include <QTextOption>

namespace Quorvel {

// A value the user can select and copy but not edit, wrapped to the width it is given and as
// tall as its wrapped text. Unlike a label it can wrap anywhere (for URLs, which have no spaces).
class SelectableText : public QTextEdit {
    Q_OBJECT

public:
    explicit SelectableText(QTextOption::WrapMode wrapMode, QWidget* parent = nullptr);

    void setValue(const QString& text);
    QString value() const { return toPlainText(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace Quorvel
