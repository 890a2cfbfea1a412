// Map local rules through the real proxy, on files in a temporary folder: the prefix, index
// files, decoded names, the query, moved bookmarks, and requests that try to leave the folder.

#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalFileAccess.h"
#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalRule.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestFiles.h"

#include <sys/stat.h>

using namespace FlowStoreTesting;
using namespace RuleTesting;
using Content = MapLocalRule::Content;
using Behaviour = Content::Behaviour;
namespace fs = std::filesystem;

// Builds a small site in a temporary folder, puts Map Local rules on it into the store, and sends
// requests through the proxy to an origin that echoes the target it was asked for. The body
// therefore tells who answered: file text or the 404 text comes from the rule, "origin /x" from
// the server. The flow's logs then show which file the rule settled on, and have to be read after
// the flow has ended. The last test leaves the proxy out and checks how a rule's content is
// written to JSON and read back.
class MapLocalRuleThroughProxy : public RulesThroughProxy {
protected:
    void SetUp() override {
                TolvanTest::writeFile(site / "css/site.css", "body{}");
        TolvanTest::writeFile(site / "app.js", "js");
        TolvanTest::writeFile(site / "a b.txt", "with a blank");
        // There is no index.html anywhere in the tree, so a request for a folder has to go past
        // the first name in the index list to reach this one.
        TolvanTest::writeFile(site / "index.htm", "site index");
        TolvanTest::writeFile(site / "docs/index.htm", "docs index");
        TolvanTest::writeFile(site / "data.unknownsuffix", "raw");
        // This lies beside the site folder, not in it. Both the climbing path and the link "out"
        // lead here, so an answer with the body "secret" would mean that the folder's edge was
        // crossed.
        TolvanTest::writeFile(folder.path() / "secret.txt", "secret");
        TolvanTest::writeFile(folder.path() / "single.json", "{\"a\":1}");
        // A relative link target counts from the link's own folder: site/out leads to
        // site/../secret.txt, a file that exists. The 404 expected for it thus comes from where it
        // lies, not from a failed lookup.
        fs::create_symlink("../secret.txt", site / "out");
        fs::create_symlink("css/site.css", site / "inner");
        // Opening a FIFO for reading normally blocks until someone opens it for writing, and
        // nobody does here. A rule that simply opened it would hang the request instead of giving
        // 404.
        ASSERT_EQ(::mkfifo((site / "fifo").c_str(), 0600), 0);
    }

    Content folderContent(Behaviour behaviour, std::optional<std::string> prefix = "/static/") const {
        return Content(Content::bookmark(site.string(), true), std::move(prefix), {"index.html", "index.htm"}, behaviour);
    }

    // The expected text comes from the program's own URL writer, so the log checks tell which path
    // was chosen but not whether its escaping is right. The Json test pins the escaping with
    // literal text.
    std::string urlOf(const fs::path& path, bool isDirectory = false) const {
        return MapLocalFileAccess::fileURLText(path.string(), isDirectory);
    }

    TolvanTest::TemporaryFolder folder;
    // Initialised from folder, so it has to stay declared after it: members are set up in the
    // order of their declaration.
    const fs::path site = folder.path() / "site";
    TolvanTest::OriginServer origin{[](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, "origin " + request.target);
    }};
};

TEST_F(MapLocalRuleThroughProxy, AnswersFromTheFolderAndNothingOutsideIt) {
    auto matches = std::make_shared<MatchRecorder>();
    store->setRules({ruleFrom(folderContent(Behaviour::respond404IfFileNotExist), UserFlowRuleFilter::all(), matches)});
    const std::string found = "[Map Local] Mapped to: ";
    const std::string missing = "[Map Local] File Not Fould or Unable to Open: ";
    struct Case {
        const char* what;
        std::string path;
        long status;
        std::string body;
        std::optional<std::string> contentType;
        std::optional<std::string> log; // none: the rule does not act
    };
    // What follows the prefix is decoded and then put below the site folder.
    // "/static/%2e%2e/secret.txt" leaves "../secret.txt", and the log shows the joined path with
    // its dots still in it. The NUL case is built with std::string so that the zero character
    // survives; a lookup that stopped at it would find app.js and answer 200.
    const std::vector<Case> cases = {
        {"a file below the prefix", "/static/css/site.css", 200, "body{}", "text/css", found + urlOf(site / "css/site.css")},
        {"the prefix itself: index files in order", "/static/", 200, "site index", "text/html", found + urlOf(site / "index.htm")},
        {"a folder named without its slash", "/static/docs", 404, "Tolvan: Local File Not Found", std::nullopt,
         missing + urlOf(site / "docs")},
        {"a folder with its slash", "/static/docs/", 200, "docs index", "text/html", found + urlOf(site / "docs/index.htm")},
        {"the query is not part of the path", "/static/app.js?v=2", 200, "js", "application/javascript",
         found + urlOf(site / "app.js")},
        {"the path is decoded", "/static/a%20b.txt", 200, "with a blank", "text/plain", found + urlOf(site / "a b.txt")},
        {"an unknown suffix gets no fields", "/static/data.unknownsuffix", 200, "raw", std::nullopt,
         found + urlOf(site / "data.unknownsuffix")},
        {"a missing file", "/static/missing.txt", 404, "Tolvan: Local File Not Found", std::nullopt,
         missing + urlOf(site / "missing.txt")},
        {"a path outside the prefix", "/other/app.js", 200, "origin /other/app.js", std::nullopt, std::nullopt},
        {"encoded dots climbing out", "/static/%2e%2e/secret.txt", 404, "Tolvan: Local File Not Found", std::nullopt,
         missing + urlOf(site / "../secret.txt")},
        {"a symbolic link out", "/static/out", 404, "Tolvan: Local File Not Found", std::nullopt, missing + urlOf(site / "out")},
        {"a symbolic link inside", "/static/inner", 200, "body{}", std::nullopt, found + urlOf(site / "inner")},
        {"a FIFO", "/static/fifo", 404, "Tolvan: Local File Not Found", std::nullopt, missing + urlOf(site / "fifo")},
        {"a NUL in the path", "/static/app.js%00.txt", 404, "Tolvan: Local File Not Found", std::nullopt,
         missing + urlOf(site.string() + "/app.js" + std::string(1, '\0') + ".txt")},
    };
    // Requests go out one after another and flows are numbered from 1, so the n-th case is flow n.
    std::int64_t id = 0;
    std::size_t acted = 0;
    for (const auto& c : cases) {
        auto result = curl(origin.url(c.path));
        ++id;
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.error;
        EXPECT_EQ(result.body, c.body) << c.what;
        // When the rule stays out, the fields are the origin's and are not compared.
        if (c.log) {
            EXPECT_EQ(result.header("Content-Type"), c.contentType) << c.what;
        }
        // The client can have its whole response before the store has recorded the end, and the
        // logs are compared as a complete list.
        ASSERT_TRUE(waitForFlow(id, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; })) << c.what;
        EXPECT_EQ(logTexts(*flow(id)), c.log ? std::vector<std::string>{*c.log} : std::vector<std::string>{}) << c.what;
        if (c.log) ++acted;
    }
    // A 404 made by the rule counts as a match too: 13 of the 14 cases act, 7 with a file and 6
    // with a 404.
    EXPECT_EQ(matches->ids().size(), acted);
    EXPECT_EQ(origin.requests().size(), 1u) << "only the request outside the prefix was sent";
}

TEST_F(MapLocalRuleThroughProxy, AFileBookmarkAnswersEveryRequest) {
    const Content content(Content::bookmark((folder.path() / "single.json").string(), false), std::nullopt, {},
                          Behaviour::sendRequestIfFileNotExist);
    store->setRules({ruleFrom(content, UserFlowRuleFilter::all())});
    for (const std::string path : {"/", "/any/thing?x=1"}) {
        auto result = curl(origin.url(path));
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, "{\"a\":1}");
        EXPECT_EQ(result.header("Content-Type"), "application/json");
    }
    // With the behaviour that sends the request on, a file that could not be read would show up
    // here as a request at the origin.
    EXPECT_TRUE(origin.requests().empty());
}

TEST_F(MapLocalRuleThroughProxy, WhatCannotBeReadPassesOnOrGets404AsChosen) {
    // Without a prefix a folder maps every request to itself; this one has no index file.
    const Content noIndex(Content::bookmark((site / "css").string(), true), std::nullopt, {"index.html"},
                          Behaviour::sendRequestIfFileNotExist);
    store->setRules({ruleFrom(noIndex, UserFlowRuleFilter::all())});
    EXPECT_EQ(curl(origin.url("/x")).body, "origin /x");

    // A moved folder no longer resolves to the location the user chose.
    const std::string chosen = urlOf(site, true);
    // Made while the folder is still in place, so that the rename below happens to a location
    // already chosen.
    const Content moved = folderContent(Behaviour::respond404IfFileNotExist);
    fs::rename(site, folder.path() / "moved");
    store->setRules({ruleFrom(moved, UserFlowRuleFilter::all())});
    auto result = curl(origin.url("/static/app.js"));
    EXPECT_EQ(result.status, 404);
    // Flow 1 was the request for "/x" above. The log names the chosen folder with its closing
    // slash, not app.js below it, because the folder itself did not resolve.
    ASSERT_TRUE(waitForFlow(2, [](const Flow& f) { return f.status() == Flow::Status::responseEnd; }));
    EXPECT_EQ(logTexts(*flow(2)), std::vector<std::string>{"[Map Local] File Not Fould or Unable to Open: " + chosen});

    store->setRules({ruleFrom(folderContent(Behaviour::sendRequestIfFileNotExist), UserFlowRuleFilter::all())});
    EXPECT_EQ(curl(origin.url("/static/app.js")).body, "origin /static/app.js");
    // A bookmark that names another place than the URL does not resolve either.
    const Content mismatched(Content::BookmarkedURL{urlOf(folder.path() / "moved", true),
                                                    MapLocalFileAccess::bookmarkData(folder.path())},
                             std::nullopt, {"index.htm"}, Behaviour::respond404IfFileNotExist);
    // The renamed folder still holds index.htm, so a rule that went by the URL alone would answer
    // 200. The 404 comes from the disagreement with the bookmark data.
    store->setRules({ruleFrom(mismatched, UserFlowRuleFilter::all())});
    EXPECT_EQ(curl(origin.url("/")).status, 404);
}

TEST(MapLocalRuleContent, Json) {
    const Content content(Content::bookmark("/srv/my site", true), "/static/", {"index.html"},
                          Behaviour::respond404IfFileNotExist);
    const auto json = content.encode();
    EXPECT_EQ(json.at("bookmarkedURL").at("url"), "file:///srv/my%20site/");
    EXPECT_EQ(json.at("bookmarkedURL").at("bookmarkData"), "L3Nydi9teSBzaXRl");
    EXPECT_EQ(Content::decode(JSONValueReader(json)), content);
    const Content noPrefix(Content::bookmark("/f.txt", false), std::nullopt, {}, Behaviour::sendRequestIfFileNotExist);
    EXPECT_FALSE(noPrefix.encode().contains("pathPrefixForFolder"));
    EXPECT_EQ(Content::decode(JSONValueReader(noPrefix.encode())), noPrefix);

    // Left without its braces, so that each check can add a behaviour or leave the key out.
    const std::string valid = R"("bookmarkedURL":{"url":"file:///f","bookmarkData":"L2Y="},"defaultIndexPageFilenames":[])";
    EXPECT_EQ(decodingError<Content>("{" + valid + R"(,"behaviour":"respond404"})").description(),
              "Cannot initialize Behaviour from invalid String value respond404");
    EXPECT_EQ(decodingError<Content>("{" + valid + "}").kind(), DecodingError::Kind::keyNotFound);
    const auto badURL = decodingError<Content>(
        R"({"bookmarkedURL":{"url":"file:///a b","bookmarkData":"L2Y="},"defaultIndexPageFilenames":[],"behaviour":"respond404IfFileNotExist"})");
    EXPECT_EQ(badURL.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(badURL.codingPathString(), "bookmarkedURL.url");
    // The bookmark data lacks its closing "=", and such incomplete base64 is refused rather than
    // read as far as it goes.
    EXPECT_EQ(decodingError<Content>(
                  R"({"bookmarkedURL":{"url":"file:///f","bookmarkData":"L2Y"},"defaultIndexPageFilenames":[],"behaviour":"respond404IfFileNotExist"})")
                  .kind(),
              DecodingError::Kind::dataCorrupted);
}
