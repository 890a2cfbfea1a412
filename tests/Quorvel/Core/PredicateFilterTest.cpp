// Saved filters' matchers: the stage a predicate waits for, and predicates against a flow at every
// stage of its exchange, on a real store.

#include "FilterTestSupport.h"
#include "FlowStoreTestSupport.h"

#include "Quorvel/Core/PredicateFilter.h"

using namespace FlowStoreTesting;
using namespace FilterTesting;
using Status = Flow::Status;

// A predicate waits for the latest status among its key paths in the table, however deeply they
// are nested: host with status code gives responseHeaders, because the code comes later than the
// host. With no comparisons, or with a single key path the table lacks, the answer is responseEnd,
// the point at which the rest of the exchange is known. hostName beside request.method still gives
// requestHeaders.
TEST(PredicateFilterStatusTest, TheLatestStatusOfTheKeyPathsInTheTable) {
    struct Case {
        const char* what;
        Predicate predicate;
        Status expected;
    } cases[] = {
        {"host and status code",
         Predicate::andPredicate({cmp("request.url.host", Op::contains, text("a")), cmp("response.statusCode", Op::equalTo, integer(200))}),
         Status::responseHeaders},
        {"request body size", Predicate::andPredicate({cmp("request.body.size", Op::greaterThan, integer(0))}), Status::requestEnd},
        {"imported", Predicate::andPredicate({cmp("isImportedBoolString", Op::equalTo, text("true"))}), Status::requestHeaders},
        {"response body two levels down",
         Predicate::orPredicate({cmp("request.method", Op::equalTo, text("GET")),
                                 Predicate::andPredicate({Predicate::notPredicate({cmp("response.body.string", Op::contains, text("x"))})})}),
         Status::responseEnd},
        {"query alone is not in the table", Predicate::andPredicate({cmp("request.url.query", Op::contains, text("a"))}), Status::responseEnd},
        {"host name beside a request key path", Predicate::andPredicate({cmp("request.url.hostName", Op::equalTo, text("h")), cmp("request.method", Op::equalTo, text("GET"))}),
         Status::requestHeaders},
        {"no comparisons", Predicate::andPredicate({}), Status::responseEnd},
        {"a key path nobody knows", Predicate::andPredicate({cmp("request.bogus", Op::equalTo, text("x"))}), Status::responseEnd},
    };
    // The predicates are only inspected here; no store or flow is involved.
    for (const auto& c : cases) EXPECT_EQ(PredicateFilter::activeStatusFor(c.predicate), c.expected) << c.what;

    // Each entry, used as the only key path of a predicate, must give back its own status. The
    // size is pinned too, so adding or removing a key path means changing the 13.
    const auto& table = PredicateFilter::predicateKeyPathStatusTable();
    EXPECT_EQ(table.size(), 13u);
    for (const auto& [keyPath, status] : table) {
        // The operator and the text "x" are arbitrary, because the status depends on the key path
        // alone.
        EXPECT_EQ(PredicateFilter::activeStatusFor(Predicate::andPredicate({cmp(keyPath.c_str(), Op::equalTo, text("x"))})), status) << keyPath;
    }
    // The loop compares the table with a function that should agree with it, so it would not
    // notice a wrong status in both. These two entries are checked against fixed values instead.
    EXPECT_EQ(table.at("response.headerLines"), Status::responseHeaders);
    EXPECT_EQ(table.at("request.body.string"), Status::requestEnd);
}

namespace {

// Whether the flow is listed after each stage: request head, request end, response head,
// response end.
struct StageCase {
    const char* what;
    Predicate predicate;
    // Indexed by the stage number given to check(), 0 to 3. In every row a flow that is listed
    // once stays listed at the later stages.
    std::array<bool, 4> listed;
};

// Takes no input, so each call gives the same rows in the same order, and a filter can be matched
// to its row by index. The row at index 2 is also picked out by position in the test below, so a
// row inserted before it shifts that choice. In the last row the method does match, yet the key
// path that flows lack makes the whole OR fail.
std::vector<StageCase> stageCases() {
    return {
        {"host contains, ignoring case", Predicate::andPredicate({cmp("request.url.host", Op::contains, text("EXAMPLE"), caseless)}), {1, 1, 1, 1}},
        {"status code at least 400", Predicate::andPredicate({cmp("response.statusCode", Op::greaterThanOrEqualTo, integer(400))}), {0, 0, 1, 1}},
        {"host and status code",
         Predicate::andPredicate({cmp("request.url.host", Op::endsWith, text("example.com")), cmp("response.statusCode", Op::equalTo, integer(404))}),
         {0, 0, 1, 1}},
        {"request body text", Predicate::andPredicate({cmp("request.body.string", Op::contains, text("needle"))}), {0, 1, 1, 1}},
        {"request body size", Predicate::andPredicate({cmp("request.body.size", Op::equalTo, integer(15))}), {0, 1, 1, 1}},
        {"response body size", Predicate::andPredicate({cmp("response.body.size", Op::greaterThan, integer(10))}), {0, 0, 0, 1}},
        {"any request header line", Predicate::andPredicate({cmp("request.headerLines", Op::beginsWith, text("x-debug:"), caseless, Modifier::any)}),
         {1, 1, 1, 1}},
        {"any response header line", Predicate::andPredicate({cmp("response.headerLines", Op::contains, text("JSON"), caseless, Modifier::any)}),
         {0, 0, 1, 1}},
        {"not a GET", Predicate::notPredicate({cmp("request.method", Op::equalTo, text("GET"))}), {1, 1, 1, 1}},
        {"decoded path", Predicate::andPredicate({cmp("request.url.path", Op::beginsWith, text("/v1/caf\u00e9"))}), {1, 1, 1, 1}},
        {"scheme", Predicate::andPredicate({cmp("request.url.scheme", Op::equalTo, text("https"))}), {1, 1, 1, 1}},
        {"query, tested only at the end", Predicate::andPredicate({cmp("request.url.query", Op::contains, text("page=2"))}), {0, 0, 0, 1}},
        {"matches on the URL", Predicate::andPredicate({cmp("request.urlString", Op::matches, text("https://.*\\?page=\\d"))}), {1, 1, 1, 1}},
        {"imported", Predicate::andPredicate({cmp("isImportedBoolString", Op::equalTo, text("true"))}), {0, 0, 0, 0}},
        {"response body or status",
         Predicate::orPredicate({cmp("response.statusCode", Op::equalTo, integer(200)), cmp("response.body.string", Op::contains, text("not found"))}),
         {0, 0, 0, 1}},
        {"a key path flows lack", Predicate::orPredicate({cmp("request.url.bogus", Op::equalTo, text("x")), cmp("request.method", Op::equalTo, text("POST"))}),
         {0, 0, 0, 0}},
    };
}

} // namespace

// A suite of its own, since GoogleTest does not allow TEST and TEST_F under one suite name.
class PredicateFilterTest : public FlowStoreFixture {};

TEST_F(PredicateFilterTest, PredicatesAgainstAFlowAtEachStatus) {
    std::vector<std::shared_ptr<PredicateFilter>> filters;
    // The filters exist before the flow does, so they must pick it up from the store's changes and
    // not from what was already stored.
    for (const auto& c : stageCases()) filters.push_back(std::make_shared<PredicateFilter>(store, c.predicate));
    // Index 2 is the row with host and status code. Its host part holds from the first stage,
    // which makes it the one to show that nothing is announced early.
    SignalCounter responseHeadFilterChanges(filters[2].get(), &CommonFlowFilter::flowIdsChanged);

    // The request is chosen to fit the rows: %C3%A9 must be decoded for the path row, page=2 is
    // there for the query rows, X-Debug meets the caseless "x-debug:", and POST passes "not a
    // GET".
    const auto id = *sendHead(requestHead("https://api.example.com/v1/caf%C3%A9/items?page=2", "POST",
                                          {{"Host", "api.example.com"}, {"X-Debug", "1"}, {"Content-Type", "application/json"}}));
    auto check = [&](std::size_t stage) {
        pump();
        const auto cases = stageCases();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(filters[i]->flowIds().count(id) == 1, cases[i].listed[stage]) << cases[i].what << " at stage " << stage;
        }
    };
    check(0);
    // This body is 15 bytes long, the exact size one row asks for, and holds the text "needle".
    sendRequest(id, bytesOf(R"({"needle":true})"));
    check(1);
    EXPECT_EQ(responseHeadFilterChanges.take(), 0) << "not tested before the response head";
    // 404 satisfies both the "at least 400" and the "equal to 404" rows, but not the 200 in the OR
    // row, which therefore depends on the body still to come.
    sendResponseHead(id, responseHead(404, "Not Found", {{"Content-Type", "application/json"}}));
    check(2);
    // One change for the whole step, when the flow enters the list.
    EXPECT_EQ(responseHeadFilterChanges.take(), 1);
    // Longer than 10 bytes and containing "not found", so the two rows about the response body
    // pass only now.
    sendResponse(id, bytesOf(R"({"error":"not found here"})"));
    check(3);
}

// A query predicate waits for responseEnd, which this flow never gets through sendResponse. It is
// listed all the same once its status is webSocket, so that status has to count as later than
// responseEnd.
TEST_F(PredicateFilterTest, AnUpgradedFlowRanksAboveResponseEnd) {
    auto query = std::make_shared<PredicateFilter>(store, Predicate::andPredicate({cmp("request.url.query", Op::contains, text("room"))}));
    const auto id = *sendHead(requestHead("ws://chat.test/socket?room=1", "GET", {{"Upgrade", "websocket"}}));
    sendRequest(id);
    pump();
    // The query already contains "room", but the flow's status is still too early for the filter.
    EXPECT_TRUE(query->flowIds().empty());
    sendResponseHead(id, responseHead(101, "Switching Protocols"), true);
    pump();
    EXPECT_EQ(windowFlow(id)->status(), Status::webSocket);
    EXPECT_EQ(query->flowIds(), (FlowFilter::FlowIds{id}));
}

TEST_F(PredicateFilterTest, ImportedFlowsAndFlowsAlreadyStored) {
    // Ids follow the order of adding, so b.test is flow 2. It has an imported origin of its own,
    // which the autosaved origin given for the whole batch must not replace; the other two do not
    // count as imported.
    store->addFlows({fileFlow("http://a.test/", 200), fileFlow("http://b.test/", 500, Flow::Origin::imported("/tmp/b.har")),
                     fileFlow("http://c.test/")},
                    Flow::Origin::autosavedSession());
    PredicateFilter failed(store, Predicate::andPredicate({cmp("response.statusCode", Op::greaterThanOrEqualTo, integer(500))}));
    PredicateFilter imported(store, Predicate::andPredicate({cmp("isImportedBoolString", Op::equalTo, text("true"))}));
    // By its value alone this predicate would hold for c.test: an absent status code is not
    // greater than 0, and NOT turns that into true. The status check comes first and keeps the
    // flow out, while the other two fail on their codes 200 and 500.
    PredicateFilter noResponse(store, Predicate::notPredicate({cmp("response.statusCode", Op::greaterThan, integer(0))}));
    EXPECT_EQ(failed.flowIds(), (FlowFilter::FlowIds{2}));
    EXPECT_EQ(imported.flowIds(), (FlowFilter::FlowIds{2}));
    EXPECT_TRUE(noResponse.flowIds().empty()) << "a flow without a response never reaches the filter's status";
    EXPECT_EQ(failed.store(), store);
    EXPECT_EQ(failed.activeStatus(), Status::responseHeaders);
}
