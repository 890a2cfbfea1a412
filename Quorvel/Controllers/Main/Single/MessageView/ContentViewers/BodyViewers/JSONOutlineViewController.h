#pragma once

#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/BodyViewers/JSONIndex.h"
#include "Quorvel/Views/FindBar.h"

#include <QWidget>

#include <atomic>
#include <functional>
#include <vector>

#include <cstdint>
#include <memory>
#include <optional>

class QLabel;
class QListView;
class QPushButton;

namespace Quorvel {

class JSONOutlineModel;
class JsonItemTree;
class JsonViewRowDelegate;

// The outline of one JSON tree: a uniform-height list of the visible rows, a bottom bar with the
// selected row's key path and a button that expands its subtree, and a find bar over the row
// texts, which the find commands reach while the focus is in the outline. Expansion after loading
// follows "jsonViewAutoExpansion".
class JSONOutlineViewController : public QWidget, public FindBarClient {
    Q_OBJECT

public:
    explicit JSONOutlineViewController(QWidget* parent = nullptr);
    ~JSONOutlineViewController() override;

    // Shows a tree (none for nothing); the search index is made again on the next find.
    void setTopItem(std::shared_ptr<JsonItemTree> tree);
    JsonItemTree* tree() const;
    void applyAutoExpansion();
    void updateSelectedNode();
    // Expands the selected row and all below it.
    void expandSelectedNode();

    // Find bar client.
    qsizetype stringLength() override;
    QString stringAtIndex(qsizetype index, FindRange* effectiveRange, bool* endsWithSearchBoundary) override;
    FindRange firstSelectedRange() override;
    void scrollRangeToVisible(FindRange range) override;
    // The tree of a large body is searched off the main thread: its match is shown by expanding
    // only the rows above it, and reported as its place in its row.
    bool startFind(const FindRequest& request, std::function<void(std::optional<FindRange>)> done) override;
    void cancelFind() override;
    bool searchesInBackground() const;

    // The index, made on first use.
    JSONIndex& jsonIndex();
    bool hasJsonIndex() const { return index_ != nullptr; }

    QListView* outlineView() const { return outlineView_; }
    JSONOutlineModel* model() const { return model_; }
    QLabel* selectedKeyPathLabel() const { return selectedKeyPathLabel_; }
    QPushButton* expandButton() const { return expandButton_; }
    QWidget* bottomBar() const { return bottomBar_; }
    FindBar* findBar() const { return findBar_; }
    void selectRow(int row);
    int selectedRow() const;

private:
    void selectionChanged();
    // Shows the item of the path from the top (positions among siblings): expands the rows above
    // it and selects it.
    void revealPath(const std::vector<std::uint32_t>& path);

    JSONOutlineModel* model_;            // child
    JsonViewRowDelegate* delegate_;      // child
    QListView* outlineView_;             // child
    QWidget* bottomBar_;                 // child
    QLabel* selectedKeyPathLabel_;       // child
    QPushButton* expandButton_;          // child
    FindBar* findBar_;                   // child
    std::unique_ptr<JSONIndex> index_;
    // The item whose range starts the next find: the last selected row's own item (not the top).
    std::optional<std::uint32_t> findStartItem_;
    // For searches off the main thread: the list they search, made by the first; the search
    // going on (set to stop it); the last match, where the next search goes on from while its
    // row stays selected.
    std::shared_ptr<const JSONSearchList> searchList_;
    std::shared_ptr<std::atomic<bool>> searchCancelled_;
    struct BackgroundMatch {
        JSONSearchList::Match match;
        std::uint32_t item;
        QString needle;
        Qt::CaseSensitivity cs;
    };
    std::optional<BackgroundMatch> lastBackgroundMatch_;
};

} // namespace Quorvel
