// The host and path tree: filing and removing flows by URL, and what its listener hears.

#include "FilterTestSupport.h"
#include "PathTreeMirror.h"

#include "CoreTolvan/HTTP/FlowURL.h"
#include "Quorvel/Core/URLHierarchy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Quorvel;
using FilterTesting::SignalCounter;
using PathTreeTesting::PathTreeMirror;
using Ids = FlowFilter::FlowIds;
using Events = std::vector<std::string>;

namespace {

// The parse result is dereferenced unchecked, so the URL passed in must be one that parses.
void add(URLHierarchy& tree, const char* url, std::int64_t id) {
    tree.add(*CoreTolvan::FlowURL::parse(url, true), id);
}

// The tree as text: one line per node, indented by depth, with its value and sorted ids.
void describe(const PathSegmentContainer& container, int depth, std::ostringstream& out) {
    for (const auto& node : container.children()) {
        // The ids are copied and sorted so that the expected text does not depend on the iteration
        // order of the set.
        std::vector<std::int64_t> ids(node->flowIds().begin(), node->flowIds().end());
        std::sort(ids.begin(), ids.end());
        out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << "[" << node->value() << "]";
        for (auto id : ids) out << " " << id;
        out << "\n";
        describe(*node, depth + 1, out);
    }
}

// The tree is itself a container, so the walk starts with it at depth 0. It gets no line of its
// own, which is why an empty tree gives an empty string.
std::string describe(const URLHierarchy& tree) {
    std::ostringstream out;
    describe(tree, 0, out);
    return out.str();
}

} // namespace

// A flow is held by each node along its path: flow 1 appears on the origin, a and b, flow 2 on the
// origin and a. Removing flow 1 therefore empties only b.
TEST(URLHierarchyTest, FilesFlowsAlongTheirPathAndDropsEmptiedNodes) {
    URLHierarchy tree;
    add(tree, "http://h/a/b", 1);
    add(tree, "http://h/a", 2);
    EXPECT_EQ(describe(tree), "[http://h] 1 2\n  [a] 1 2\n    [b] 1\n");

    // This shared pointer keeps the first origin alive after the tree drops it. The inequality at
    // the end then proves a new node, since a living object's address cannot be used again.
    const auto origin = tree.children().front();
    SignalCounter originChanges(origin.get(), &URLHierarchy::PathSegment::flowIdsChanged);
    tree.remove(1);
    EXPECT_EQ(describe(tree), "[http://h] 2\n  [a] 2\n");
    EXPECT_EQ(originChanges.take(), 1);
    tree.remove(2);
    EXPECT_EQ(describe(tree), "");
    // Again one and not two: taking the count also starts it afresh.
    EXPECT_EQ(originChanges.take(), 1);

    // A removed node is never reused.
    add(tree, "http://h/a", 3);
    EXPECT_NE(tree.children().front(), origin);
}

// Query and fragment are cut off before splitting, so a slash inside them makes no segment. An
// escaped slash does split, as a%2Fb becomes a and b. Empty segments are dropped, while a URL
// without an origin keeps an empty first segment.
TEST(URLHierarchyTest, Segments) {
    struct Case {
        const char* url;
        std::vector<std::string> segments;
    } cases[] = {
        {"http://h/a/b", {"http://h", "a", "b"}},
        {"https://h:8443/a", {"https://h:8443", "a"}},
        {"http://h/", {"http://h"}},
        {"http://h", {"http://h"}},
        {"http://h/a//b/", {"http://h", "a", "b"}},
        {"http://h/a?x=1/y", {"http://h", "a"}},
        {"http://h/a#f/g", {"http://h", "a"}},
        {"http://h/a%2Fb", {"http://h", "a", "b"}},
        {"http://h/caf%C3%A9", {"http://h", "caf\u00e9"}},
        {"/a", {"", "a"}},
        {"", {""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(URLHierarchy::segmentsOf(*CoreTolvan::FlowURL::parse(c.url, true)), c.segments) << c.url;
    }
}

TEST(URLHierarchyTest, ValuesCompareExactlyAndKeepTheirFirstOrder) {
    URLHierarchy tree;
    add(tree, "http://h/A", 1);
    add(tree, "http://h/a", 2);
    add(tree, "http://h:80/a", 3);
    add(tree, "http://h/a?x=1", 4);
    add(tree, "http://h/a#f", 5);
    add(tree, "http://h/", 6);
    add(tree, "/a", 7);
    add(tree, "http://g/b", 8);
    add(tree, "http://g/a", 9);
    add(tree, "http://g/b/c", 10);
    EXPECT_EQ(describe(tree),
              "[http://h] 1 2 4 5 6\n"
              "  [A] 1\n"
              "  [a] 2 4 5\n"
              "[http://h:80] 3\n"
              "  [a] 3\n"
              "[] 7\n"
              "  [a] 7\n"
              "[http://g] 8 9 10\n"
              "  [b] 8 10\n"
              "    [c] 10\n"
              "  [a] 9\n");
}

TEST(URLHierarchyTest, RemovingAnUnknownIdChangesNothing) {
    URLHierarchy tree;
    add(tree, "http://h/a", 1);
    // Filing the same id twice leaves one entry, so the single removal at the end is enough to
    // empty the tree.
    add(tree, "http://h/a", 1);
    const std::string before = describe(tree);
    SignalCounter changes(tree.children().front().get(), &URLHierarchy::PathSegment::flowIdsChanged);
    tree.remove(99);
    EXPECT_EQ(describe(tree), before);
    EXPECT_EQ(changes.count, 0);
    tree.remove(1);
    EXPECT_TRUE(tree.children().empty());
}

TEST(URLHierarchyTest, ANodeIsTheFilterOfItsFlows) {
    URLHierarchy tree;
    add(tree, "http://h/a", 1);
    add(tree, "http://h/b", 2);
    std::shared_ptr<FlowFilter> origin = tree.children().front();
    EXPECT_EQ(origin->flowIds(), (Ids{1, 2}));
    EXPECT_EQ(tree.children().front()->children().back()->flowIds(), (Ids{2}));
}

TEST(URLHierarchyTest, TheListenerHearsEveryNodeComeAndGoAtItsRow) {
    URLHierarchy tree;
    // The return type is spelled out so that the lambda hands back the tree's own list; a deduced
    // type would return a copy.
    PathTreeMirror mirror([&]() -> const PathSegmentContainer::Children& { return tree.children(); });
    tree.setListener(&mirror);
    add(tree, "http://h/a/b", 1);
    add(tree, "http://g/x", 2);
    add(tree, "http://h/a/c", 3);
    add(tree, "http://h/d", 4);
    // An event names the parent, the row and the number of nodes. A new branch is announced from
    // the top down: flow 1 brings its origin, then a, then b. Flow 3 finds the origin and a in
    // place, so only c is announced, at row 1 under a.
    EXPECT_EQ(mirror.takeEvents(), (Events{"+top 0 1", "+[http://h] 0 1", "+[a] 0 1", "+top 1 1", "+[http://g] 0 1",
                                           "+[a] 1 1", "+[http://h] 1 1"}));
    EXPECT_EQ(mirror.countChanges, 3) << "[http://h] and [a] for flow 3, [http://h] for flow 4";
    EXPECT_EQ(mirror.describe(), mirror.describeReal());

    // The first of two siblings leaves: the second moves up a row.
    tree.remove(1);
    EXPECT_EQ(mirror.takeEvents(), (Events{"-[a] 0 1"}));
    EXPECT_EQ(tree.children()[0]->children()[0]->children()[0]->row(), 0u);
    // A whole branch goes as one node.
    mirror.countChanges = 0;
    tree.remove(3);
    // Flow 3 was the last one in both c and a. Only a is reported, and c goes with it unmentioned.
    EXPECT_EQ(mirror.takeEvents(), (Events{"-[http://h] 0 1"}));
    EXPECT_EQ(mirror.countChanges, 1) << "the origin that stays";
    EXPECT_EQ(tree.children()[0]->children()[0]->value(), "d");
    EXPECT_EQ(tree.children()[0]->children()[0]->row(), 0u);
    tree.remove(4);
    EXPECT_EQ(mirror.takeEvents(), (Events{"-top 0 1"}));
    EXPECT_EQ(tree.children()[0]->row(), 0u);
    EXPECT_EQ(mirror.describe(), mirror.describeReal());
    EXPECT_EQ(tree.nodeCount(), 2u);
}

TEST(URLHierarchyTest, RefilingUnderTheSamePathChangesNothingAndAnotherPathMovesTheFlow) {
    URLHierarchy tree;
    PathTreeMirror mirror([&]() -> const PathSegmentContainer::Children& { return tree.children(); });
    tree.setListener(&mirror);
    add(tree, "http://h/a", 1);
    // Discards the events of the first filing, so that the next check sees only what refiling
    // causes.
    mirror.takeEvents();
    const auto node = tree.children()[0]->children()[0];
    SignalCounter changes(node.get(), &URLHierarchy::PathSegment::flowIdsChanged);
    // Only query and fragment differ, so the segments are the same and neither the listener nor
    // the node's signal may fire.
    add(tree, "http://h/a?page=2#top", 1);
    EXPECT_TRUE(mirror.takeEvents().empty());
    EXPECT_EQ(changes.count, 0);
    EXPECT_EQ(tree.nodeOfFlow(1), node.get());

    add(tree, "http://h/b", 1);
    // The old node leaves before the new one arrives, so both events name row 0. The origin holds
    // no other flow, yet it is neither removed nor made again.
    EXPECT_EQ(mirror.takeEvents(), (Events{"-[http://h] 0 1", "+[http://h] 0 1"}));
    EXPECT_EQ(describe(tree), "[http://h] 1\n  [b] 1\n");
    EXPECT_EQ(tree.flowCount(), 1u);
    EXPECT_EQ(mirror.describe(), mirror.describeReal());
}

TEST(URLHierarchyTest, RemovingEverythingIsOneChange) {
    URLHierarchy tree;
    for (int i = 0; i < 30; ++i) add(tree, ("http://h" + std::to_string(i % 3) + "/p" + std::to_string(i)).c_str(), i);
    PathTreeMirror mirror([&]() -> const PathSegmentContainer::Children& { return tree.children(); });
    tree.setListener(&mirror);
    // The remainder by 3 spreads 30 distinct paths over three hosts: 3 origins and 30 path nodes
    // make 33.
    EXPECT_EQ(tree.nodeCount(), 33u);
    tree.removeAll();
    // The three origins go in a single event covering rows 0 to 2, with no events for the nodes
    // below them.
    EXPECT_EQ(mirror.takeEvents(), (Events{"-top 0 3"}));
    EXPECT_TRUE(tree.children().empty());
    EXPECT_EQ(tree.nodeOfFlow(5), nullptr);
    EXPECT_EQ(tree.nodeCount(), 0u);
    add(tree, "http://h0/again", 1);
    EXPECT_EQ(describe(tree), "[http://h0] 1\n  [again] 1\n");
}

TEST(URLHierarchyTest, ManySiblingsAreFoundByValue) {
    URLHierarchy tree;
    for (int i = 0; i < 2000; ++i) add(tree, ("http://h/p" + std::to_string(i)).c_str(), i);
    // A reference to the live list, so the checks after the removal see the shifted rows.
    const auto& paths = tree.children()[0]->children();
    ASSERT_EQ(paths.size(), 2000u);
    EXPECT_EQ(tree.children()[0]->childWithValue("p1234"), paths[1234].get());
    EXPECT_EQ(tree.nodeOfFlow(1234), paths[1234].get());
    tree.remove(10);
    EXPECT_EQ(tree.children()[0]->childWithValue("p10"), nullptr);
    // With p10 gone, the later siblings move up by one: p1234 goes from index 1234 to 1233. Lookup
    // by value and the node's own row must both follow.
    EXPECT_EQ(tree.children()[0]->childWithValue("p1234"), paths[1233].get());
    EXPECT_EQ(paths[1233]->row(), 1233u);
    add(tree, "http://h/p10", 10);
    EXPECT_EQ(paths.back()->value(), "p10") << "a node made again joins the end";
}

// A node answers for its flows three ways: the set (kept in step once asked), the count and the
// per-flow test the filtered list uses. All three must agree with the paths the flows were filed
// under, through moves, removals and a clear, also for nodes that have left the tree.
TEST(URLHierarchyTest, ANodesSetCountAndMembershipAgreeWithTheFiledPaths) {
    struct Step {
        enum Kind { add, remove, removeAll } kind;
        std::int64_t id = 0;
        const char* url = "";
    };
    // The steps cover a move to a sibling path and to another host, removal of an unknown id, a
    // deep branch that empties when its flow moves up, and filing again after a clear.
    const std::vector<Step> steps = {
        {Step::add, 1, "http://h/a/b"}, {Step::add, 2, "http://h/a"},     {Step::add, 3, "http://g/a/b"},
        {Step::add, 4, "http://h/a/c"}, {Step::add, 1, "http://h/a/c"},   {Step::add, 2, "http://g/x?q=1"},
        {Step::remove, 4},              {Step::remove, 99},               {Step::add, 5, "http://h/a/b/c/d"},
        {Step::add, 5, "http://h/e"},   {Step::remove, 1},                {Step::removeAll},
        {Step::add, 6, "http://h/a"},   {Step::add, 7, "http://h/a/b"},   {Step::remove, 6},
    };
    URLHierarchy tree;
    // The model to compare with: each filed id with its segments, kept apart from the tree's own
    // bookkeeping.
    std::map<std::int64_t, std::vector<std::string>> filed;
    // Owning pointers, so that nodes which have left the tree can still be questioned in later
    // steps.
    std::vector<std::shared_ptr<URLHierarchy::PathSegment>> seen;
    // The lambda receives itself as an argument because it cannot name itself in its own
    // initializer. Its return type must be written out, since the recursive call comes before one
    // could be deduced.
    const auto collect = [&](const auto& self, const PathSegmentContainer& container,
                             std::vector<const URLHierarchy::PathSegment*>& live) -> void {
        for (const auto& node : container.children()) {
            if (std::find(seen.begin(), seen.end(), node) == seen.end()) seen.push_back(node);
            live.push_back(node.get());
            self(self, *node, live);
        }
    };
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const Step& step = steps[s];
        switch (step.kind) {
        case Step::add:
            add(tree, step.url, step.id);
            // Assigning overwrites the earlier path, which models a move when the id was already
            // filed.
            filed[step.id] = URLHierarchy::segmentsOf(*CoreTolvan::FlowURL::parse(step.url, true));
            break;
        case Step::remove:
            tree.remove(step.id);
            filed.erase(step.id);
            break;
        case Step::removeAll:
            tree.removeAll();
            filed.clear();
            break;
        }
        std::vector<const URLHierarchy::PathSegment*> live;
        collect(collect, tree, live);
        // Every node seen so far is asked after every step, so a set first built in an early step
        // must have been kept up to date through the later ones.
        for (const auto& node : seen) {
            Ids expected;
            // For a node no longer in the tree the expected set stays empty, whatever is filed
            // under an equal path now.
            if (std::find(live.begin(), live.end(), node.get()) != live.end()) {
                std::vector<std::string> path;
                // Walking up through the parents yields the segments in reverse, so each is
                // inserted at the front.
                for (const auto* n = node.get(); n; n = n->parentSegment()) path.insert(path.begin(), n->value());
                for (const auto& [id, segments] : filed) {
                    if (segments.size() >= path.size() && std::equal(path.begin(), path.end(), segments.begin())) {
                        expected.insert(id);
                    }
                }
            }
            EXPECT_EQ(node->flowIds(), expected) << "step " << s << " node " << node->value();
            EXPECT_EQ(node->flowCount(), expected.size()) << "step " << s << " node " << node->value();
            // Ids 1 to 7 are all those the steps file, so the ids a node must deny are tested as
            // well.
            for (std::int64_t id = 1; id <= 7; ++id) {
                EXPECT_EQ(node->containsFlow(id), expected.contains(id)) << "step " << s << " id " << id;
            }
        }
    }
}

TEST(URLHierarchyTest, ASelectedNodeOutlivesItsTreeHoldingNothing) {
    std::shared_ptr<URLHierarchy::PathSegment> kept;
    {
        URLHierarchy tree;
        add(tree, "http://h/a", 1);
        // Only this pointer keeps the node alive once the block ends and the tree is destroyed.
        // The node must then answer that it holds nothing, without relying on the tree.
        kept = tree.children().front()->children().front();
        EXPECT_TRUE(kept->containsFlow(1));
    }
    EXPECT_FALSE(kept->containsFlow(1));
    EXPECT_TRUE(kept->flowIds().empty());
}
