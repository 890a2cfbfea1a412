// The host and path tree: filing and removing flows by URL.

#include "FilterTestSupport.h"

#include "CoreTolvan/HTTP/FlowURL.h"
#include "Quorvel/Core/URLHierarchy.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Quorvel;
using FilterTesting::SignalCounter;
using Ids = FlowFilter::FlowIds;

namespace {

void add(URLHierarchy& tree, const char* url, std::int64_t id) {
    tree.add(*CoreTolvan::FlowURL::parse(url, true), id);
}

// The tree as text: one line per node, indented by depth, with its value and sorted ids.
void describe(const PathSegmentContainer& container, int depth, std::ostringstream& out) {
    for (const auto& node : container.children()) {
        std::vector<std::int64_t> ids(node->flowIds().begin(), node->flowIds().end());
        std::sort(ids.begin(), ids.end());
        out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << "[" << node->value() << "]";
        for (auto id : ids) out << " " << id;
        out << "\n";
        describe(*node, depth + 1, out);
    }
}

std::string describe(const URLHierarchy& tree) {
    std::ostringstream out;
    describe(tree, 0, out);
    return out.str();
}

} // namespace

TEST(URLHierarchyTest, FilesFlowsAlongTheirPathAndDropsEmptiedNodes) {
    URLHierarchy tree;
    add(tree, "http://h/a/b", 1);
    add(tree, "http://h/a", 2);
    EXPECT_EQ(describe(tree), "[http://h] 1 2\n  [a] 1 2\n    [b] 1\n");

    const auto origin = tree.children().front();
    SignalCounter originChanges(origin.get(), &URLHierarchy::PathSegment::flowIdsChanged);
    SignalCounter rootChanges(&tree, &URLHierarchy::childrenChanged);
    tree.remove(1);
    EXPECT_EQ(describe(tree), "[http://h] 2\n  [a] 2\n");
    EXPECT_EQ(originChanges.take(), 1);
    tree.remove(2);
    EXPECT_EQ(describe(tree), "");
    EXPECT_EQ(originChanges.take(), 1);
    EXPECT_EQ(rootChanges.count, 0) << "lists change in place";

    // A removed node is never reused.
    add(tree, "http://h/a", 3);
    EXPECT_NE(tree.children().front(), origin);
}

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
