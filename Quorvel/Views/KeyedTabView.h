#pragma once

#include <QStackedWidget>

#include <map>
#include <utility>
#include <vector>

namespace Quorvel {

// One page per key, without tabs or border; the page of `visibleKey` is the one shown. Pages are
// kept for the view's whole life. Asking for a key without a page leaves the current page shown.
template <typename Key>
class KeyedTabView : public QStackedWidget {
public:
    KeyedTabView(std::vector<std::pair<Key, QWidget*>> views, Key visibleKey, QWidget* parent = nullptr)
        : QStackedWidget(parent), visibleKey_(std::move(visibleKey)) {
        setFrameShape(QFrame::NoFrame);
        setAutoFillBackground(false);
        for (auto& [key, view] : views) {
            keyedItems_.emplace(key, view);
            addWidget(view);
        }
        select();
    }

    const Key& visibleKey() const { return visibleKey_; }
    void setVisibleKey(Key key) {
        visibleKey_ = std::move(key);
        select();
    }

    // The page of a key, or none.
    QWidget* page(const Key& key) const {
        auto found = keyedItems_.find(key);
        return found == keyedItems_.end() ? nullptr : found->second;
    }

private:
    void select() {
        if (QWidget* view = page(visibleKey_)) setCurrentWidget(view);
    }

    std::map<Key, QWidget*> keyedItems_; // pages are children of this view
    Key visibleKey_;
};

} // namespace Quorvel
