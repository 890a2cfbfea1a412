// The update check against local HTTPS origins: what each answer becomes, the limits on time,
// size and protocol, and the daily schedule under an injected clock.

#include "Quorvel/App/UpdateChecker.h"

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/App/Settings.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/TestCertificates.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <curl/curl.h>

using namespace Quorvel;
using namespace std::chrono_literals;
using TolvanTest::OriginServer;
using TolvanTest::Reply;

namespace {

// Each test gets its own folder and settings file, so a stored feed address or date of one test
// cannot reach the next. The handler that fills outcomes captures this, so the checker must not
// outlive the fixture.
class UpdateCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        curl_global_init(CURL_GLOBAL_ALL);
        loop = std::make_shared<CoreTolvan::PumpedMainLoop>();
        // Installed before a checker exists, so that work posted to MainQueue lands in the loop
        // that waitForCheck and drain run.
        CoreTolvan::MainQueue::install(loop);
        settings = std::make_shared<Settings>(folder.filePath(QStringLiteral("Tolvan.conf")));
        settings->registerBundledDefaults();
    }
    void TearDown() override {
        // The order matters: the checker goes first, while its queue still exists, then the loop
        // runs off what it left queued, and last the queue is taken away.
        checker.reset();
        loop->drain();
        CoreTolvan::MainQueue::install(nullptr);
    }

    UpdateChecker::Options options() {
        UpdateChecker::Options result;
        result.trustedPEM = TolvanTest::selfSignedIdentity().certificatePEM;
        // The clock reads now through this at each call, so a test can advance the time of a
        // checker that has already been made.
        result.clock = [this] { return now; };
        return result;
    }
    void makeChecker(UpdateChecker::Options given) {
        // 1.3.2 is the running version that every feed answer in these tests is compared with. It
        // also turns up in the User-Agent header.
        checker = std::make_unique<UpdateChecker>(settings, "1.3.2", std::move(given));
        QObject::connect(checker.get(), &UpdateChecker::checkFinished,
                         [this](const UpdateChecker::Outcome& outcome, bool userAsked) {
                             outcomes.emplace_back(outcome, userAsked);
                         });
    }
    void makeChecker() { makeChecker(options()); }
    // Runs the main loop until the check in progress has finished.
    bool waitForCheck(std::chrono::milliseconds timeout = 20s) {
        return loop->runUntil([this] { return !checker->isChecking(); }, timeout);
    }
    // An outcome of another kind gives a readable placeholder, so a wrong outcome shows up as a
    // text mismatch instead of a null dereference. An index out of range throws from at().
    std::string failure(std::size_t index = 0) const {
        const auto* failed = std::get_if<UpdateChecker::Failed>(&outcomes.at(index).first);
        return failed ? failed->reason : std::string("(not a failure)");
    }

    QTemporaryDir folder;
    std::shared_ptr<CoreTolvan::PumpedMainLoop> loop;
    std::shared_ptr<Settings> settings;
    std::unique_ptr<UpdateChecker> checker;
    // The outcomes in order of arrival, each with the flag that tells whether the user had asked.
    // They pile up until a test clears them, even when the checker is replaced.
    std::vector<std::pair<UpdateChecker::Outcome, bool>> outcomes;
    // A fixed start keeps the schedule tests independent of the machine's clock.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
};

TEST(UpdateCheckerVersions, DottedNumbersCompareNumerically) {
    struct Case {
        const char* candidate;
        const char* running;
        bool newer;
    };
    const Case cases[] = {
        {"1.4.0", "1.3.2", true},   {"1.3.2", "1.3.2", false}, {"1.3", "1.3.0", false},  {"1.3.0.1", "1.3", true},
        {"1.10", "1.9", true},      {"0.9.9", "1.0", false},   {"2", "1.99.99", true},   {"1.4.0-beta", "1.3", false},
        {"", "1.0", false},         {"1..2", "1.0", false},    {"v2.0", "1.0", false},   {"1.4.", "1.3", false},
        {"9999999999.0", "1.0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateChecker::isNewer(c.candidate, c.running), c.newer) << c.candidate << " vs " << c.running;
    }
    EXPECT_EQ(UpdateChecker::parseVersion("1.4.0"), (std::vector<std::uint64_t>{1, 4, 0}));
}

TEST_F(UpdateCheckerTest, EachAnswerOfTheFeedBecomesItsOutcome) {
    struct Case {
        const char* what;
        Reply reply;
        UpdateChecker::Outcome expected;
    };
    // 70 * 1024 is 71680 bytes, above the limit of 64 KiB, which is 65536.
    const std::string big(70 * 1024, ' ');
    std::vector<Case> cases;
    cases.push_back({"newer", Reply::fixed(200, R"({"version": "1.4.0", "url": "https://example.com/get"})"),
                     UpdateChecker::Available{"1.4.0", "https://example.com/get"}});
    cases.push_back({"equal", Reply::fixed(200, R"({"version": "1.3.2", "url": "https://example.com/get"})"),
                     UpdateChecker::UpToDate{}});
    // 1.2 is older than 1.3.2 by its second part, 2 < 3, although it has fewer parts.
    cases.push_back({"older", Reply::fixed(200, R"({"version": "1.2", "url": "https://example.com/get"})"),
                     UpdateChecker::UpToDate{}});
    cases.push_back({"bad JSON", Reply::fixed(200, R"({"version": "1.4.0", )"),
                     UpdateChecker::Failed{"The answer is not a JSON object."}});
    cases.push_back({"not a version", Reply::fixed(200, R"({"version": "next", "url": "https://example.com/"})"),
                     UpdateChecker::Failed{"The answer holds no version of dotted numbers."}});
    // The version would be newer, yet the answer as a whole fails because its address is not
    // https.
    cases.push_back({"plain http page", Reply::fixed(200, R"({"version": "9.0", "url": "http://example.com/"})"),
                     UpdateChecker::Failed{"The answer holds no https download address."}});
    cases.push_back({"404", Reply::fixed(404, "missing", {}, "Not Found"),
                     UpdateChecker::Failed{"The server answered with status 404."}});
    cases.push_back({"oversized with a length", Reply::fixed(200, big),
                     UpdateChecker::Failed{"The answer is larger than 64 KiB."}});
    // The pieces are 40000 and 31680 bytes. Each is under 65536, so just a running total over the
    // chunks can notice the excess, and a chunked answer announces no length to refuse beforehand.
    cases.push_back({"oversized in chunks", Reply::chunked(200, {big.substr(0, 40000), big.substr(40000)}),
                     UpdateChecker::Failed{"The answer is larger than 64 KiB."}});

    // This first handler is a placeholder; the loop sets the real one before each request. The
    // second argument makes the origin serve https.
    OriginServer origin([](const TolvanTest::ReceivedRequest&) { return Reply::closeWithoutAnswer(); }, true);
    makeChecker();
    // One checker serves all the cases, so a failed check must leave it able to start the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        origin.setHandler([reply = c.reply](const TolvanTest::ReceivedRequest&) { return reply; });
        // The address is stored after the checker was made, so the checker has to read the setting
        // when a check starts.
        settings->setValue(DefaultsKeys::updateFeedURL, origin.url("/feed.json"));
        outcomes.clear();
        checker->checkForUpdates();
        ASSERT_TRUE(waitForCheck());
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].first, c.expected);
        EXPECT_TRUE(outcomes[0].second);
    }
    const auto requests = origin.requests();
    // Stops the test before requests[0] would read from an empty list.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/feed.json");
    EXPECT_EQ(requests[0].header("User-Agent"), std::optional<std::string>("Tolvan/1.3.2"));
}

TEST_F(UpdateCheckerTest, OnlyVerifiedHttpsIsRead) {
    OriginServer plain([](const TolvanTest::ReceivedRequest&) {
        return Reply::fixed(200, R"({"version": "9.0", "url": "https://example.com/"})");
    });
    // The handler refers to plain, which is declared first and therefore destroyed after this
    // origin.
    OriginServer redirecting([&](const TolvanTest::ReceivedRequest&) {
        return Reply::fixed(302, "", {{"Location", plain.url("/feed.json")}}, "Found");
    }, true);
    makeChecker();

    // An https feed that sends the client to http: no request reaches the http origin.
    settings->setValue(DefaultsKeys::updateFeedURL, redirecting.url("/feed.json"));
    checker->checkForUpdates();
    ASSERT_TRUE(waitForCheck());
    ASSERT_EQ(outcomes.size(), 1u);
    // Just the quoted protocol name is looked for, which leaves the rest of the message free to
    // change.
    EXPECT_NE(failure(0).find("\"http\""), std::string::npos) << failure(0);
    EXPECT_EQ(plain.requests().size(), 0u);

    // An http feed is refused before any transfer.
    settings->setValue(DefaultsKeys::updateFeedURL, plain.url("/feed.json"));
    checker->checkForUpdates();
    // The refusal happens inside checkForUpdates, so the outcome is there without running the
    // loop.
    EXPECT_FALSE(checker->isChecking());
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(failure(1), "The update feed is not an https address.");
    EXPECT_EQ(plain.requests().size(), 0u);

    // A certificate that the trusted roots do not vouch for.
    OriginServer untrusted([](const TolvanTest::ReceivedRequest&) {
        return Reply::fixed(200, R"({"version": "9.0", "url": "https://example.com/"})");
    }, true);
    // The origin still presents the same kind of certificate, but this checker is given another
    // root, so the TLS handshake has to fail before the answer is read.
    auto strict = options();
    const std::vector<std::uint8_t> otherRoot = TolvanTest::testRootCA().cert->pemData();
    strict.trustedPEM = std::string(otherRoot.begin(), otherRoot.end());
    // Assigning in makeChecker would build the new checker before destroying the old one; the
    // reset keeps them from overlapping.
    checker.reset();
    makeChecker(strict);
    settings->setValue(DefaultsKeys::updateFeedURL, untrusted.url("/feed.json"));
    checker->checkForUpdates();
    ASSERT_TRUE(waitForCheck());
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_NE(failure(2).find("certificate"), std::string::npos) << failure(2);

    // No feed set: asked, the user hears so.
    settings->setValue(DefaultsKeys::updateFeedURL, std::string());
    checker->checkForUpdates();
    // Index 3 follows from the list never being cleared in this test: redirect, http feed,
    // certificate, then this one, again without a wait.
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(failure(3), "No update feed is set.");
    EXPECT_EQ(UpdateChecker::failedMessage(UpdateChecker::Failed{failure(3)}),
              "The update check failed: No update feed is set.");
}

TEST_F(UpdateCheckerTest, ASilentOriginTimesOutWhileTheMainLoopRuns) {
    OriginServer silent([](const TolvanTest::ReceivedRequest&) { return Reply::noAnswer(); }, true);
    auto quick = options();
    // Short enough for a quick test, yet longer than the one second given below to the other work
    // on the main loop.
    quick.timeout = 1500ms;
    makeChecker(quick);
    settings->setValue(DefaultsKeys::updateFeedURL, silent.url("/feed.json"));
    checker->checkForUpdates();
    ASSERT_TRUE(checker->isChecking());
    // The main loop goes on serving other work while the check waits.
    bool ran = false;
    CoreTolvan::MainQueue::async([&] { ran = true; });
    ASSERT_TRUE(loop->runUntil([&] { return ran; }, 1s));
    EXPECT_TRUE(checker->isChecking());
    ASSERT_TRUE(waitForCheck());
    ASSERT_EQ(outcomes.size(), 1u);
    // Leaves out the first letter so that both spellings of its case match.
    EXPECT_NE(failure().find("imed out"), std::string::npos) << failure();
    // A failed check leaves the stored date at 0, so it does not count as the check of the day.
    EXPECT_EQ(settings->value(DefaultsKeys::lastUpdateCheck), 0);

    // A checker that goes while its check waits ends it at once, and nothing is announced.
    checker->checkForUpdates();
    ASSERT_TRUE(checker->isChecking());
    const auto before = std::chrono::steady_clock::now();
    checker.reset();
    // 1400 ms is below the timeout of 1500 ms, so a destructor that simply waited for the transfer
    // to time out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1400ms);
    // Runs whatever the ended check may have queued, so that a late announcement would be counted
    // below.
    loop->drain();
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(UpdateCheckerTest, ScheduledChecksRunDailyAndTellOnlyOfANewerVersion) {
    std::string version = "1.3.2";
    // The handler reads version by reference, so assigning it later changes what the feed answers.
    OriginServer feed([&](const TolvanTest::ReceivedRequest&) {
        return Reply::fixed(200, R"({"version": ")" + version + R"(", "url": "https://example.com/get"})");
    }, true);
    makeChecker();

    // The registered feed is empty: nothing is checked.
    checker->checkOnSchedule();
    // With no feed a scheduled check stays silent, whereas the same state answers a user who asks
    // with a failure.
    EXPECT_FALSE(checker->isChecking());
    EXPECT_EQ(feed.requests().size(), 0u);

    settings->setValue(DefaultsKeys::updateFeedURL, feed.url("/feed.json"));
    checker->checkOnSchedule(); // never checked before: due
    ASSERT_TRUE(waitForCheck());
    EXPECT_EQ(feed.requests().size(), 1u);
    EXPECT_TRUE(outcomes.empty()); // up to date: said only when asked
    // The setting holds whole seconds since the epoch, so the first stored value is 1700000000.
    const auto seconds = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_EQ(settings->value(DefaultsKeys::lastUpdateCheck), seconds(now));

    now += 23h;
    checker->checkOnSchedule();
    EXPECT_FALSE(checker->isChecking());
    EXPECT_EQ(feed.requests().size(), 1u);

    version = "1.4.0";
    // 23 + 1 makes exactly 24 hours since the last check, which is already due; an hour earlier it
    // was not.
    now += 1h;
    checker->checkOnSchedule();
    ASSERT_TRUE(checker->isChecking());
    // The user asks meanwhile: the running check answers both.
    checker->checkForUpdates();
    ASSERT_TRUE(waitForCheck());
    // The second request in total: joining the running check sent none of its own, but raised the
    // user-asked flag tested below.
    EXPECT_EQ(feed.requests().size(), 2u);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].first, (UpdateChecker::Outcome{UpdateChecker::Available{"1.4.0", "https://example.com/get"}}));
    EXPECT_TRUE(outcomes[0].second);
    EXPECT_EQ(UpdateChecker::availableMessage(std::get<UpdateChecker::Available>(outcomes[0].first), "1.3.2"),
              "Tolvan 1.4.0 is available. You have 1.3.2.");

    // A newer version found on schedule is told, not as asked.
    now += 25h;
    checker->checkOnSchedule();
    ASSERT_TRUE(waitForCheck());
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[1].second);

    // A last check dated in the future (the clock was set back) does not hold checks off.
    settings->setValue(DefaultsKeys::lastUpdateCheck, seconds(now + 240h));
    checker->checkOnSchedule();
    ASSERT_TRUE(waitForCheck());
    // Four in all: the first check, the one shared with the user, the one after 25 hours, and this
    // one.
    EXPECT_EQ(feed.requests().size(), 4u);
    EXPECT_EQ(UpdateChecker::upToDateMessage("1.3.2"), "Tolvan 1.3.2 is up to date.");
}

} // namespace
