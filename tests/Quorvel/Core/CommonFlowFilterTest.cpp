// The filter base and the filters of the search field and the filter bar, on a real store.

#include "FilterTestSupport.h"
#include "FlowStoreTestSupport.h"

#include "Quorvel/Core/FileTypeFilter.h"
#include "Quorvel/Core/ImportedFilter.h"
#include "Quorvel/Core/ProtocolFilter.h"
#include "Quorvel/Core/UrlSubStringFilterResult.h"

#include <unicode/locid.h>

using namespace FlowStoreTesting;
using FilterTesting::fileFlow;
using FilterTesting::SignalCounter;
using Region = FlowStore::FilterRegionKey;
using Ids = FlowFilter::FlowIds;

namespace {

// Headers with just a Content-Type, the one header the file type tests depend on.
CoreTolvan::HttpHeaderCollection contentType(const char* type) {
    return {{"Content-Type", type}};
}

} // namespace

// Adds a shortcut that brings a live flow as far as a filter needs it. Without a type the flow
// stays waiting for its response head.
class CommonFlowFilterTest : public FlowStoreFixture {
protected:
    // A live flow whose request has ended, with its response head when a type is given.
    std::int64_t flowWithResponseHead(const std::string& url, const char* type = nullptr) {
        auto id = *sendHead(requestHead(url));
        sendRequest(id);
        if (type) sendResponseHead(id, responseHead(200, "OK", contentType(type)));
        // Reports reach the filters on the main thread, so they are delivered here before the id
        // is handed back.
        pump();
        return id;
    }
};

// A filter reads the flows already stored when it is made and follows the store from then on. Of
// the three flows here, the first has a JSON head, the second has no response yet and the third is
// CSS, so the set starts with the first alone.
TEST_F(CommonFlowFilterTest, AFilterMadeOverStoredFlowsListsThoseThatReachedItsStatus) {
    const auto json = flowWithResponseHead("http://a.test/1", "application/json");
    const auto waiting = flowWithResponseHead("http://a.test/2");
    flowWithResponseHead("http://a.test/3", "text/css");

    FileTypeFilter filter(*store, FileType::json);
    EXPECT_EQ(filter.flowIds(), (Ids{json}));
    EXPECT_GE(store->observerCount(), 2u) << "the filter follows the store";

    // The flow still waiting for its head joins when the head arrives with a matching type.
    SignalCounter changes(&filter, &CommonFlowFilter::flowIdsChanged);
    // The charset parameter must not get in the way: the type is compared as "text/json", which
    // counts as JSON too.
    sendResponseHead(waiting, responseHead(200, "OK", contentType("text/json; charset=utf-8")));
    pump();
    EXPECT_EQ(filter.flowIds(), (Ids{json, waiting}));
    EXPECT_EQ(changes.take(), 1);
}

// A file type can't be known before the response head, so earlier reports are neither tested nor
// notified. From the head on, each tested report notifies, whether or not the set changes.
TEST_F(CommonFlowFilterTest, UpdatesBelowTheActiveStatusAreIgnoredAndLaterOnesAlwaysNotify) {
    FileTypeFilter filter(*store, FileType::image);
    SignalCounter changes(&filter, &CommonFlowFilter::flowIdsChanged);
    // The address ends in .png, but that alone does not put the flow in the set: the filter waits
    // for the response.
    auto id = *sendHead(requestHead("http://a.test/logo.png"));
    sendRequest(id);
    pump();
    EXPECT_EQ(changes.take(), 0) << "request reports come before the response head";

    sendResponseHead(id, responseHead(200, "OK", contentType("image/png")));
    pump();
    EXPECT_EQ(filter.flowIds(), (Ids{id}));
    EXPECT_EQ(changes.take(), 1);

    sendResponse(id, bytesOf("png"));
    pump();
    EXPECT_EQ(filter.flowIds(), (Ids{id}));
    EXPECT_EQ(changes.take(), 1) << "a tested update notifies also when the set stays";

    // A flow that passed and later fails leaves the set at that update.
    windowFlow(id)->response()->setMime(std::string("text/plain"));
    // Changing the type does not tell the filter by itself; the report sent here makes it test the
    // flow again.
    store->notifyFlowUpdate(windowFlow(id), FlowStoreUpdateCause::network(false));
    EXPECT_TRUE(filter.flowIds().empty());
    EXPECT_EQ(changes.take(), 1);
}

// The ids 1 to 3 are given by the store in the order of the list, since flows made as from a file
// start with -1.
TEST_F(CommonFlowFilterTest, ImportedFlowsAreTestedLikeLiveOnesAndRemovalsNotifyPerFlow) {
    ProtocolFilter https(*store, FlowProtocol::https);
    SignalCounter changes(&https, &CommonFlowFilter::flowIdsChanged);
    store->addFlows({fileFlow("https://a.test/1"), fileFlow("http://a.test/2"), fileFlow("https://a.test/3")},
                    Flow::Origin::imported("/tmp/x.har"));
    EXPECT_EQ(https.flowIds(), (Ids{1, 3}));
    // Three notifications for two matches: the plain HTTP flow was tested as well, and testing is
    // what notifies.
    EXPECT_EQ(changes.take(), 3);

    // Removing flows not in the set changes nothing but still notifies once per flow.
    store->removeFlows({windowFlow(2), fileFlow("https://elsewhere.test/")});
    EXPECT_EQ(https.flowIds(), (Ids{1, 3}));
    // One for flow 2, which was not in the set, and one for a flow the store does not hold.
    EXPECT_EQ(changes.take(), 2);

    store->clearFlows();
    EXPECT_TRUE(https.flowIds().empty());
    // Only flows 1 and 3 were left to clear, so there are two.
    EXPECT_EQ(changes.take(), 2);

    // The end of an update changes no membership, so it is passed over in silence.
    https.flowUpdateDidComplete(fileFlow("https://a.test/"));
    EXPECT_EQ(changes.take(), 0);
}

// Both the store's selection and the test own the filter for a while. Once both have let go, the
// store must no longer count it as an observer.
TEST_F(CommonFlowFilterTest, ReleasedFiltersLeaveTheStore) {
    const auto before = store->observerCount();
    {
        auto filter = std::make_shared<UrlSubStringFilterResult>(*store, "a");
        EXPECT_EQ(store->observerCount(), before + 1);
        store->setSelectedFilters({{Region::searchTextField, {filter}}});
        // Emptying the selection gives up the store's share; the local pointer gives up the last
        // one at the end of the block.
        store->setSelectedFilters({});
    }
    EXPECT_EQ(store->observerCount(), before);
    // A further flow sends reports to the observers that remain, which would reach into a released
    // filter if it were still registered.
    flowWithResponseHead("http://a.test/");
}

TEST(FlowProtocolTest, TakenFromTheUrlTextWithCase) {
    struct Case {
        const char* url;
        FlowProtocol expected;
    } cases[] = {
        {"ws://h/chat", FlowProtocol::webSocket},
        {"wss://h/chat", FlowProtocol::webSocket},
        {"wsx://h/", FlowProtocol::webSocket},  // only the prefix "ws" is looked at
        {"https://h/", FlowProtocol::https},
        {"HTTPS://h/", FlowProtocol::http},
        {"https:/h/", FlowProtocol::http},
        {"http://h/", FlowProtocol::http},
        {"/relative", FlowProtocol::http},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flowProtocolOf(*fileFlow(c.url)), c.expected) << c.url;
    }
    // Each raw value must lead back to its own protocol, so no two protocols may share one.
    for (FlowProtocol protocol : allFlowProtocols) EXPECT_EQ(flowProtocolWithRawValue(rawValue(protocol)), protocol);
    EXPECT_EQ(rawValue(FlowProtocol::http), "Plain HTTP");
    // The lookup compares with case and gives nothing for an unknown text, rather than falling
    // back to plain HTTP as the address reading does.
    EXPECT_EQ(flowProtocolWithRawValue("plain http"), std::nullopt);
}

// Some types would fit two kinds: "image/svg+xml" names both an image and XML, and counts as an
// image, as "application/xhtml+xml" counts as HTML. A "+json" ending is not enough for JSON:
// "application/problem+json" has no file type here.
TEST(FileTypeTest, FirstRowOfTheMimeTableWins) {
    struct Case {
        const char* mime;
        std::optional<FileType> expected;
    } cases[] = {
        {"text/html", FileType::html},
        {"application/xhtml+xml", FileType::html},
        {"image/svg+xml", FileType::image},
        {"text/javascript", FileType::js},
        {"application/x-javascript", FileType::js},
        {"text/css", FileType::css},
        {"application/json", FileType::json},
        {"application/problem+json", std::nullopt},
        {"text/xml", FileType::xml},
        {"video/mp4", FileType::media},
        {"application/x-shockwave-flash", FileType::media},
        {"Image/PNG", std::nullopt},  // with case
        {"text/plain", std::nullopt},
        {"application/octet-stream", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fileTypeOfMime(c.mime), c.expected) << c.mime;
    for (FileType type : allFileTypes) EXPECT_EQ(fileTypeWithRawValue(rawValue(type)), type);
    EXPECT_EQ(rawValue(FileType::media), "Media");
}

TEST_F(CommonFlowFilterTest, FileTypeNeedsAResponseWithAKnownType) {
    auto withoutType = fileFlow("http://a.test/", 200);
    // The helper gives its responses a JSON type, so it is taken away to get a response whose type
    // is unknown.
    withoutType->response()->setMime(std::nullopt);
    store->addFlows({fileFlow("http://a.test/none"), withoutType, fileFlow("http://a.test/json", 200)},
                    Flow::Origin::autosavedSession());
    FileTypeFilter json(*store, FileType::json);
    // Id 1 has no response and id 2 no type; neither may pass, and neither may break the reading
    // of the flows after it.
    EXPECT_EQ(json.flowIds(), (Ids{3}));
}

TEST_F(CommonFlowFilterTest, ImportedFilterTellsFilesFromTheRest) {
    auto live = fileFlow("http://a.test/live");
    auto autosaved = fileFlow("http://a.test/autosaved", std::nullopt, Flow::Origin::autosavedSession());
    auto imported = fileFlow("http://a.test/imported", std::nullopt, Flow::Origin::imported("/tmp/a.tlvs"));
    // Both flows bring an origin of their own, and it stays: the imported one is still told as
    // imported, although the batch is added as an autosaved session.
    store->addFlows({autosaved, imported}, Flow::Origin::autosavedSession());
    auto liveId = *sendHead(requestHead("http://a.test/live"));
    pump();

    ImportedFilter isImported(*store, true);
    ImportedFilter notImported(*store, false);
    EXPECT_EQ(isImported.flowIds(), (Ids{imported->id()}));
    // The opposite of imported covers more than live traffic: flows restored from an autosaved
    // session belong to it as well.
    EXPECT_EQ(notImported.flowIds(), (Ids{autosaved->id(), liveId}));
}

// Both texts are case folded before they are compared. Folding can change the length: the sharp s
// becomes "ss", so "STRASSE" and its spelling with a sharp s both end as "strasse". An empty
// search text matches nothing, not everything.
TEST_F(CommonFlowFilterTest, UrlSubStringIgnoresCase) {
    struct Case {
        const char* url;
        const char* substring;
        bool expected;
    } cases[] = {
        {"http://API.example.com/v1", "api.EXAMPLE", true},
        {"http://h/%C3%A4pfel", "%c3%a4", true},         // the text as recorded, not decoded
        {"http://h/%C3%A4pfel", "\u00e4pfel", false},
        {"http://h/\u00c4PFEL", "\u00e4pfel", true},     // beyond ASCII
        {"http://h/Stra\u00dfe", "STRASSE", true},       // full case folding
        {"http://h/strasse", "stra\u00dfe", true},
        {"http://h/\u212a", "k", true},                  // the Kelvin sign folds to k
        {"http://h/path", "", false},
        {"http://h/path", "paths", false},
        {"http://h/\xff/PATH", "path", true},             // ill-formed text is compared safely
    };
    for (const auto& c : cases) {
        // The store is empty here; the filter is made just for its search text, and the addresses
        // are handed to it directly.
        UrlSubStringFilterResult filter(*store, c.substring);
        EXPECT_EQ(filter.containsSubstring(c.url), c.expected) << c.url << " / " << c.substring;
    }
}

// Typing on reads only the flows the text so far passed: the result must be what the whole store
// gives for the new text, whether or not the new text extends the old, and with flows added
// while the old one stood.
TEST_F(CommonFlowFilterTest, ASearchMadeFromTheTextSoFarAgreesWithOneMadeAfresh) {
    const std::vector<std::string> urls = {"https://api.test/v2/items/1", "https://API.test/V2/cart",
                                           "http://cdn.test/static/app.js", "http://h/Stra\u00dfe/1",
                                           "http://h/strasse/2", "http://h/\u00c4pfel", "http://h/apfel",
                                           "https://api.test/v1/items/2"};
    std::vector<std::shared_ptr<Flow>> flows;
    for (const auto& url : urls) flows.push_back(fileFlow(url));
    store->addFlows(flows, Flow::Origin::imported("test.har"));
    const std::pair<const char*, const char*> cases[] = {
        {"a", "ap"},           {"api", "API.test/v2"}, {"v2/", "api.test/v2/i"}, {"ap", "cdn"},
        {"stra", "STRASSE/"},  {"strasse", "Stra\u00dfe"}, {"\u00e4", "\u00e4pfel"}, {"items", "ITEMS/2"},
        {"nothing", "nothing at all"},
    };
    for (const auto& [before, after] : cases) {
        // This filter stands for the search before the next letter is typed. It has to exist
        // before the late flow is added, so that the flow can reach it as a report.
        UrlSubStringFilterResult earlier(*store, before);
        // Kept current by the earlier filter while it stands.
        store->addFlows({fileFlow(std::string("https://late.test/") + after)}, Flow::Origin::imported("test.har"));
        // Starts from the earlier result where that is allowed. It is not for "ap" to "cdn": the
        // late address ending in "/cdn" has no "ap" in it, so reading just the earlier matches
        // would lose it.
        UrlSubStringFilterResult typedOn(*store, after, earlier);
        UrlSubStringFilterResult afresh(*store, after);
        EXPECT_EQ(typedOn.flowIds(), afresh.flowIds()) << before << " -> " << after;
        // Two empty sets would agree and prove nothing, so a text is also expected to find at
        // least one flow, with the last case let off.
        EXPECT_FALSE(afresh.flowIds().empty() && std::string(after) != "nothing at all") << after;
    }
}

TEST_F(CommonFlowFilterTest, TurkishRulesFoldTheDottedI) {
    // The default locale belongs to the whole process, so it is kept here and put back before the
    // results are checked. Otherwise the tests that follow would fold by Turkish rules.
    const icu::Locale saved = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // Both the making of the filter and the comparison take place while the Turkish locale is set,
    // so the result does not depend on which of them reads it.
    UrlSubStringFilterResult turkish(*store, "\u0130stanbul");
    const bool dottedCapitalMatches = turkish.containsSubstring("http://h/istanbul");
    UrlSubStringFilterResult dotless(*store, "I");
    const bool capitalIMatchesSmallI = dotless.containsSubstring("http://h/i");
    icu::Locale::setDefault(saved, status);
    EXPECT_TRUE(dottedCapitalMatches);
    EXPECT_FALSE(capitalIMatchesSmallI) << "in Turkish, I is the capital of the dotless i";
}

TEST_F(CommonFlowFilterTest, TheStoreCombinesSearchProtocolAndFileType) {
    const auto a = flowWithResponseHead("https://shop.test/cart.json", "application/json");
    flowWithResponseHead("http://shop.test/cart.json", "application/json");
    const auto c = flowWithResponseHead("https://shop.test/Cart.css", "text/css");
    flowWithResponseHead("https://other.test/", "application/json");

    auto search = std::make_shared<UrlSubStringFilterResult>(*store, "CART");
    auto https = std::make_shared<ProtocolFilter>(*store, FlowProtocol::https);
    auto json = std::make_shared<FileTypeFilter>(*store, FileType::json);
    auto css = std::make_shared<FileTypeFilter>(*store, FileType::css);
    // A flow must pass every region, but within one region any filter will do, as with JSON and
    // CSS here. The second flow fails the protocol and the fourth the search text, which leaves
    // the first and the third.
    store->setSelectedFilters({{Region::searchTextField, {search}},
                               {Region::filterBarProtocol, {https}},
                               {Region::filterBarFileType, {json, css}}});
    store->updateFilteredFlows();
    EXPECT_EQ(store->filteredFlows().keys(), (std::vector<std::int64_t>{a, c}));

    // A new flow is listed as soon as its reports make it pass every region.
    auto d = *sendHead(requestHead("https://shop.test/cart/items"));
    sendRequest(d);
    pump();
    // The address and protocol already match, but without a response head the file type region
    // can't be passed.
    EXPECT_FALSE(store->filteredFlows().contains(d));
    sendResponseHead(d, responseHead(200, "OK", contentType("application/json")));
    pump();
    EXPECT_EQ(store->filteredFlows().keys(), (std::vector<std::int64_t>{a, c, d}));
}

// Filters made as a group must hold the same ids as filters made singly over the same store, and
// afterwards follow it in the same way.
TEST_F(CommonFlowFilterTest, AGroupMadeTogetherMatchesFiltersMadeOneByOneAndFollowsTheStore) {
    flowWithResponseHead("https://a.test/1.json", "application/json");
    flowWithResponseHead("http://a.test/2.css", "text/css");
    flowWithResponseHead("ws://a.test/socket");
    flowWithResponseHead("https://a.test/3.png", "image/png");
    flowWithResponseHead("https://a.test/waiting");
    store->addFlows({fileFlow("http://files.test/x.json", 200)}, Flow::Origin::imported("/tmp/a.har"));
    // More MIME types than the group remembers, each met again after that.
    const char* mimes[] = {"text/html", "application/xhtml+xml", "image/svg+xml", "text/javascript", "application/xml",
                           "video/mp4", "audio/ogg", "text/plain", "application/octet-stream", "text/xml",
                           "application/x-shockwave-flash", "font/woff2"};
    // In the second round each type comes up again after eleven others, so a remembered answer may
    // have been pushed out and must be worked out anew with the same result.
    for (int round = 0; round < 2; ++round) {
        for (const char* mime : mimes) flowWithResponseHead("https://b.test/" + std::to_string(round) + "/" + mime, mime);
    }

    const auto protocols = ProtocolFilter::makeAll(*store);
    ASSERT_EQ(protocols.size(), 3u);
    for (FlowProtocol protocol : allFlowProtocols) {
        EXPECT_EQ(protocols.at(protocol)->flowProtocol(), protocol);
        // The single filter on the right is made afresh from the store and serves as the measure.
        EXPECT_EQ(protocols.at(protocol)->flowIds(), ProtocolFilter(*store, protocol).flowIds()) << rawValue(protocol);
    }
    const auto types = FileTypeFilter::makeAll(*store);
    ASSERT_EQ(types.size(), 7u);
    for (FileType type : allFileTypes) {
        EXPECT_EQ(types.at(type)->fileType(), type);
        EXPECT_EQ(types.at(type)->flowIds(), FileTypeFilter(*store, type).flowIds()) << rawValue(type);
    }
    // One is the live flow and the other the imported one, whose response has the helper's JSON
    // type. None of the types in the two rounds counts as JSON.
    EXPECT_EQ(types.at(FileType::json)->flowIds().size(), 2u);

    // Arrives after both groups were made, so it can get into their sets only through reports from
    // the store.
    const auto later = flowWithResponseHead("https://a.test/late.css", "text/css");
    EXPECT_TRUE(protocols.at(FlowProtocol::https)->flowIds().count(later));
    EXPECT_TRUE(types.at(FileType::css)->flowIds().count(later));
}
