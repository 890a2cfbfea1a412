/*
 * Replays insert and remove notifications on a private tree of raw pointers, so that a test can
 * compare what a view would show with what the real lists hold. The will half of a pair opens it,
 * logs it and compares the copy with the real list before the change; the did half closes it and
 * brings the copy up to date. The halves must come in that order, and count changes must fall
 * between pairs. Once a change is complete, describe() and describeReal() give the same text if
 * the notifications told the whole story.
 */
#pragma once

// A listener of the host and path tree that keeps its own copy of the tree from the
// notifications alone, as a view does, and checks each notification against the tree: rows in
// range, pairs not interleaved, removed rows holding the nodes the copy holds there.

#include "Quorvel/Core/URLHierarchyListener.h"
#include "Quorvel/Core/URLHierarchyPathSegment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace PathTreeTesting {

using namespace Quorvel;

class PathTreeMirror : public URLHierarchyListener {
public:
    struct Node {
        // Not owned. It identifies the node, and describe() reads through it, so nodes in the copy
        // must still be alive then.
        const URLHierarchyPathSegment* real = nullptr;
        std::vector<Node> children;
    };

    // `topLevel` gives the list the notifications with no parent are about.
    explicit PathTreeMirror(std::function<const PathSegmentContainer::Children&()> topLevel)
        : topLevel_(std::move(topLevel)) {
        // Done in the body because top is declared before topLevel_: as a member initialiser it
        // would call topLevel_ before that is constructed.
        top = copy(topLevel_());
    }

    void willInsertNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) override {
        begin();
        // An entry reads sign, parent, row, count: two nodes put at the front of the top level
        // give "+top 0 2", one removed from row 1 under a node with value a gives "-[a] 1 1".
        events.push_back("+" + name(parent) + " " + std::to_string(row) + " " + std::to_string(count));
        auto* list = mirrorList(parent);
        // ASSERT leaves only this method, before the null list is used; the test that caused the
        // notification runs on.
        ASSERT_NE(list, nullptr);
        // A row equal to the size is in range: it is an append.
        EXPECT_LE(row, list->size());
        EXPECT_EQ(list->size(), realList(parent).size()) << "the list changed before it was announced";
    }
    void didInsertNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) override {
        end();
        auto* list = mirrorList(parent);
        ASSERT_NE(list, nullptr);
        const auto& real = realList(parent);
        ASSERT_EQ(list->size() + count, real.size());
        std::vector<Node> added;
        // Copies whole subtrees: children that a node already has on arrival come with it, and
        // announcing them again afterwards would fail the size checks.
        for (std::size_t i = row; i < row + count; ++i) added.push_back(copy(real[i]));
        list->insert(list->begin() + static_cast<std::ptrdiff_t>(row), added.begin(), added.end());
    }
    void willRemoveNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) override {
        begin();
        events.push_back("-" + name(parent) + " " + std::to_string(row) + " " + std::to_string(count));
        auto* list = mirrorList(parent);
        ASSERT_NE(list, nullptr);
        const auto& real = realList(parent);
        ASSERT_LE(row + count, list->size());
        ASSERT_EQ(list->size(), real.size());
        for (std::size_t i = row; i < row + count; ++i) EXPECT_EQ((*list)[i].real, real[i].get());
    }
    void didRemoveNodes(const URLHierarchyPathSegment* parent, std::size_t row, std::size_t count) override {
        end();
        auto* list = mirrorList(parent);
        ASSERT_NE(list, nullptr);
        // Erases by row alone, since the real nodes have left their list by now; willRemoveNodes
        // compared the identities while both lists still held them.
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(row), list->begin() + static_cast<std::ptrdiff_t>(row + count));
        EXPECT_EQ(list->size(), realList(parent).size());
    }
    void flowCountDidChange(const URLHierarchyPathSegment& node) override {
        EXPECT_FALSE(pending_);
        EXPECT_NE(find(top, &node), nullptr) << "a count of a node the view does not have";
        ++countChanges;
    }

    // The copy as text: one line per node, indented by depth, with its value.
    std::string describe() const {
        std::ostringstream out;
        describe(top, 0, out);
        return out.str();
    }
    // The same for the real lists, from the top level down.
    std::string describeReal() const {
        std::ostringstream out;
        describeReal(topLevel_(), 0, out);
        return out.str();
    }
    std::vector<std::string> takeEvents() { return std::exchange(events, {}); }

    std::vector<Node> top;
    std::vector<std::string> events;
    int countChanges = 0;

private:
    void begin() {
        EXPECT_FALSE(pending_) << "a notification inside another pair";
        pending_ = true;
    }
    void end() {
        EXPECT_TRUE(pending_);
        pending_ = false;
    }
    static std::string name(const URLHierarchyPathSegment* node) { return node ? "[" + node->value() + "]" : "top"; }
    static Node copy(const std::shared_ptr<URLHierarchyPathSegment>& node) {
        return Node{node.get(), copy(node->children())};
    }
    static std::vector<Node> copy(const PathSegmentContainer::Children& list) {
        std::vector<Node> nodes;
        for (const auto& node : list) nodes.push_back(copy(node));
        return nodes;
    }
    // Searches depth first by address, not by value, since equal values can occur under different
    // parents. The result points into a vector and holds only until that vector changes, so
    // callers look it up afresh for each notification.
    static Node* find(std::vector<Node>& list, const URLHierarchyPathSegment* real) {
        for (auto& node : list) {
            if (node.real == real) return &node;
            if (Node* found = find(node.children, real)) return found;
        }
        return nullptr;
    }
    std::vector<Node>* mirrorList(const URLHierarchyPathSegment* parent) {
        if (!parent) return &top;
        Node* node = find(top, parent);
        return node ? &node->children : nullptr;
    }
    // Asks topLevel_ each time, so the callback must return a reference to a living list; one that
    // returned a copy would leave this reference dangling.
    const PathSegmentContainer::Children& realList(const URLHierarchyPathSegment* parent) const {
        return parent ? parent->children() : topLevel_();
    }
    static void describe(const std::vector<Node>& list, int depth, std::ostringstream& out) {
        for (const auto& node : list) {
            // The structure comes from the copy but the value from the live node, so the text
            // reveals lost, extra or misplaced nodes, not outdated values.
            out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << "[" << node.real->value() << "]\n";
            describe(node.children, depth + 1, out);
        }
    }
    static void describeReal(const PathSegmentContainer::Children& list, int depth, std::ostringstream& out) {
        for (const auto& node : list) {
            out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << "[" << node->value() << "]\n";
            describeReal(node->children(), depth + 1, out);
        }
    }

    std::function<const PathSegmentContainer::Children&()> topLevel_;
    bool pending_ = false;
};

} // namespace PathTreeTesting
