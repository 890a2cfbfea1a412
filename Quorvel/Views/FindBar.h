#pragma once

#include "Quorvel/App/CommandRouter.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QToolButton;

namespace Quorvel {

// A range of the text a find bar searches, in UTF-16 units.
struct FindRange {
    qsizetype location = 0;
    qsizetype length = 0;
    qsizetype end() const { return location + length; }
    bool operator==(const FindRange&) const = default;
};

// What a find bar searches: one long text handed out piece by piece. A match never spans two
// pieces.
class FindBarClient {
public:
    virtual ~FindBarClient() = default;
    virtual qsizetype stringLength() = 0;
    // The piece that holds the position, and where that piece lies in the whole text.
    virtual QString stringAtIndex(qsizetype index, FindRange* effectiveRange, bool* endsWithSearchBoundary) = 0;
    // Where searching starts: the client's selection.
    virtual FindRange firstSelectedRange() = 0;
    // Shows a match to the user.
    virtual void scrollRangeToVisible(FindRange range) = 0;

    // A client whose text is too large to search on the main thread may search it itself: it
    // answers true, shows the match itself, and calls `done` on the main thread with the match in
    // its own positions, or nothing. `done` may come before the answer. The default answers false,
    // and the bar searches the pieces.
    struct FindRequest {
        QString needle;
        bool forward = true;
        bool wrap = true;
        Qt::CaseSensitivity cs = Qt::CaseInsensitive;
    };
    virtual bool startFind(const FindRequest&, std::function<void(std::optional<FindRange>)>) { return false; }
    // Drops a search the client is making, if any; its `done` is not called.
    virtual void cancelFind() {}
};

// A bar with a search field, next and previous, and a menu in front of the field with "Ignore Case"
// and "Wrap Around", so the bar fits a narrow pane. It starts from the
// client's selection; after a match it goes on from that match while the client's selection is
// what the match made it.
class FindBar : public QWidget, public CommandTarget {
    Q_OBJECT

public:
    explicit FindBar(FindBarClient* client, QWidget* parent = nullptr);
    ~FindBar() override;

    // While the focus is in `pane` (the searched view with this bar), the find commands come here:
    // Find shows the bar, Find Next and Find Previous search. Closing the bar gives the focus back
    // to `searchedView`.
    void takeFindCommandsIn(QWidget* pane, QWidget* searchedView);
    bool canPerform(const QString& command) const override;
    void perform(const QString& command, const CommandSender& sender) override;

    // Shows the bar and puts the focus in its field.
    void showAndFocus();
    // The next or previous match, shown through the client; none when there is none, or when the
    // client searches on (the bar then says so until the search ends).
    std::optional<FindRange> findNext();
    std::optional<FindRange> findPrevious();
    // Forgets the last match (the client shows new text).
    void reset();

    QLineEdit* searchField() const { return field_; }
    QAction* ignoreCaseOption() const { return ignoreCase_; }
    QAction* wrapOption() const { return wrap_; }
    QLabel* statusLabel() const { return status_; }
    // Whether a search the client makes itself is still going on.
    bool isSearching() const { return searching_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void dismiss();
    std::optional<FindRange> find(bool forward);
    std::optional<FindRange> search(const QString& needle, qsizetype from, bool forward, Qt::CaseSensitivity cs);

    FindBarClient* client_; // not owned; owns this bar's view
    QLineEdit* field_;
    QToolButton* previous_;
    QToolButton* next_;
    QAction* ignoreCase_; // child
    QAction* wrap_;       // child
    QLabel* status_;
    void searchEnded(const std::optional<FindRange>& match);

    std::optional<FindRange> lastMatch_;
    // Tells the searches a client makes apart: one ended after a newer began is ignored.
    std::uint64_t searchGeneration_ = 0;
    bool searching_ = false;
    FindRange selectionAfterMatch_;
    QPointer<QWidget> commandPane_;
    QPointer<QWidget> searchedView_;
};

} // namespace Quorvel
