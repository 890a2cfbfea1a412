#pragma once

#include "Quorvel/App/CommandRouter.h"
#include "Quorvel/Views/NameValueEditorModel.h"

#include <QString>
#include <QWidget>

#include <vector>

class QTableView;

namespace Quorvel {

class NameValueEditor;
class NameValueEditorCellDelegate;

// What a NameValueEditor tells its owner.
class NameValueEditorDelegate {
public:
    virtual ~NameValueEditorDelegate();
    // After every change the user makes (a keystroke, a pair added or removed); never when the
    // owner replaces the pairs.
    virtual void itemsValueChanged(NameValueEditor& editor) = 0;
    // Copy's text for the given pairs, for an owner that has a copy format: such an owner also
    // answers true from implementsCopiedStringForItems.
    virtual bool implementsCopiedStringForItems() const { return false; }
    virtual QString copiedStringForItems(const std::vector<NameValueItem>& items);
};

// A scrolling two-column table of name/value pairs. Read-only (the start) it lets rows be
// selected and copied in the owner's format; editable, every cell edits in place, one line editor
// at a time writing each keystroke into its pair, a last empty row turns into a new pair as soon
// as something is typed into it, and each pair has a remove button.
class NameValueEditor : public QWidget, public CommandTarget {
    Q_OBJECT

public:
    using Item = NameValueItem;
    class TableView;

    NameValueEditor(QString nameTitle, QString valueTitle, QString newNamePlaceholder, QString newValuePlaceholder,
                    NameValueEditorDelegate* delegate = nullptr, QWidget* parent = nullptr);
    ~NameValueEditor() override;

    const std::vector<Item>& items() const { return model_->items(); }
    // Replaces the rows; the delegate is not told.
    void setItems(std::vector<Item> items);

    bool isEditable() const { return model_->isEditable(); }
    void setEditable(bool editable);

    // Not owned: the owner clears it before it goes, or outlives the editor.
    NameValueEditorDelegate* delegate() const { return delegate_; }
    void setDelegate(NameValueEditorDelegate* delegate) { delegate_ = delegate; }

    QTableView* tableView() const;
    NameValueEditorModel* model() const { return model_; }
    const QString& nameTitle() const { return nameTitle_; }
    const QString& valueTitle() const { return valueTitle_; }
    const QString& newNamePlaceholder() const { return newNamePlaceholder_; }
    const QString& newValuePlaceholder() const { return newValuePlaceholder_; }

    // Puts the owner's text for the selected pairs on the clipboard; only while read-only, with
    // pairs selected and a delegate that has a copy format.
    void copy();

    // "copy:" only in the case copy() acts: the editor claims the Copy command in no other.
    bool canPerform(const QString& command) const override;
    void perform(const QString& command, const CommandSender& sender) override;

    // The cells' calls: text typed into a cell, a remove button clicked, Tab or Shift-Tab in a
    // line editor (false when the focus leaves the table for the window's next control).
    void cellTextDidChange(int row, int column, const QString& text);
    void removeButtonClicked(int row);
    bool moveEditing(int row, int column, bool forward);

    static constexpr int rowHeight = 18;
    static constexpr int horizontalSpacing = 10;
    static constexpr int verticalSpacing = 2;

private:
    QString nameTitle_;
    QString valueTitle_;
    QString newNamePlaceholder_;
    QString newValuePlaceholder_;
    NameValueEditorDelegate* delegate_; // not owned
    NameValueEditorModel* model_;       // child of this editor
    TableView* tableView_;              // child of this editor
    NameValueEditorCellDelegate* cells_; // child of this editor
    bool handlingTextChanged_ = false;
};

} // namespace Quorvel
