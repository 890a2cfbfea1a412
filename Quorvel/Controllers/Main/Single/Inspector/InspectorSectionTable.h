#pragma once

#include <QString>
#include <QTextOption>
#include <QWidget>

#include <map>
#include <optional>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace Quorvel {

class SelectableText;

// One line of an inspector table: the key title right-aligned in the left 32 percent, the
// selectable value 6 points after it. The line is as tall as its taller text.
class InspectorSectionLineView : public QWidget {
    Q_OBJECT

public:
    InspectorSectionLineView(const QString& displayText, std::optional<QTextOption::WrapMode> lineBreakMode,
                             QWidget* parent = nullptr);

    QLabel* keyLabel() const { return keyLabel_; }
    SelectableText* valueLabel() const { return valueLabel_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr double keyColumnShare = 0.32;
    static constexpr int keyValueGap = 6;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int keyWidth(int width) const;
    QLabel* keyLabel_;           // child
    SelectableText* valueLabel_; // child
};

// The untyped part of InspectorSectionTable: lines stacked with 8 points between them and 4
// points on either side.
class InspectorSectionTableBase : public QWidget {
    Q_OBJECT

public:
    static constexpr int lineSpacing = 8;
    static constexpr int horizontalInset = 4;

protected:
    explicit InspectorSectionTableBase(QWidget* parent);
    InspectorSectionLineView* addLine(const QString& displayText, std::optional<QTextOption::WrapMode> lineBreakMode);
    static void showLine(InspectorSectionLineView* line, const QString* text);

private:
    QVBoxLayout* layout_;
};

// The labelled values of a section, one line per key, made once; an update sets texts and hides
// the lines it does not name.
template <typename Key>
class InspectorSectionTable : public InspectorSectionTableBase {
public:
    struct Item {
        Key key;
        QString displayText;
        std::optional<QTextOption::WrapMode> lineBreakMode;
    };

    explicit InspectorSectionTable(const std::vector<Item>& items, QWidget* parent = nullptr)
        : InspectorSectionTableBase(parent) {
        for (const Item& item : items) lines_[item.key] = addLine(item.displayText, item.lineBreakMode);
    }

    void update(const std::map<Key, QString>& values) {
        for (auto& [key, line] : lines_) {
            auto found = values.find(key);
            showLine(line, found == values.end() ? nullptr : &found->second);
        }
    }

    InspectorSectionLineView* line(Key key) const { return lines_.at(key); }

private:
    std::map<Key, InspectorSectionLineView*> lines_; // children
};

} // namespace Quorvel
