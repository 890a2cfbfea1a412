// The autosaved session inside one process: what the launch restores into the core, what it does
// with a file it cannot use, and the keep-flows decision.

#include "CoreTestSupport.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "Quorvel/App/SessionAutosave.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/Predicate.h"
#include "Quorvel/Core/PredicateArchive.h"
#include "Quorvel/Core/PredicateFilterContainer.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Session/SessionJSONCoding.h"
#include "Quorvel/Toolbar/Exporters/FlowExporter.h"
#include "tests/Support/LogRecorder.h"
#include "tests/Support/TestFiles.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace Quorvel;

namespace {

// The whole URL goes into the request path, and the restored flow's urlString() gives it back
// unchanged. No response is set, so the record is the smallest one these tests need to rebuild a
// flow from.
TolvanSession::Flow savedFlow(std::int64_t id, std::string url) {
    TolvanSession::Flow flow;
    flow.id = id;
    flow.request.method = "GET";
    flow.request.path = std::move(url);
    flow.request.message.httpVersion = "HTTP/1.1";
    return flow;
}

// A record that decodes but cannot become a flow: its WebSocket message has no content.
TolvanSession::Flow unrebuildableFlow(std::int64_t id) {
    // The pushed message is default-constructed, so it has neither text nor bytes. The record
    // still passes through encoding and decoding, which moves the failure to the later step that
    // turns records into flows.
    auto flow = savedFlow(id, "ws://a.test/");
    flow.response.emplace();
    flow.response->message.httpVersion = "HTTP/1.1";
    flow.response->webSocket.emplace();
    flow.response->webSocket->messages.push_back({});
    return flow;
}

// Two flows, a rule that acted on the first, a saved filter and the inspector's state.
TolvanSession sessionWithRules() {
    // The {1} in the rule is the saved id of the first flow. Tests that restore without flows
    // still expect this rule back, so a rule must not depend on the flow it once acted on being
    // there.
    TolvanSession session;
    session.flows = std::vector<TolvanSession::Flow>{savedFlow(1, "http://a.test/"), savedFlow(2, "http://b.test/")};
    session.rules = std::vector<TolvanSession::Rule>{
        {"Block", true, UserFlowRuleFilter::all(), {1},
         TypedUserFlowRuleContent::blocking(BlockingRule::Content(BlockingRule::Content::BlockingBehaviour::status403))}};
    session.filters = std::vector<TolvanSession::Filter>{{"Saved", PredicateArchive::archive(Predicate::andPredicate({}))}};
    session.inspectorCollapsed = std::map<std::string, bool>{{"log", true}};
    return session;
}

// Each test works on a real file in a folder of its own and compares the folder's complete
// listing, so a leftover mark or temporary file fails a test as surely as a wrong session does.
class SessionAutosaveTest : public CoreTesting::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        std::filesystem::create_directories(dataFolder);
    }

    // Directory iteration has no defined order. Sorting lets a test compare the complete list and
    // rely on which name comes first.
    std::vector<std::string> entriesOfDataFolder() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dataFolder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The base class is constructed before these members, so its folder can be used here. The two
    // must stay in this order, since file is built from dataFolder.
    std::filesystem::path dataFolder = std::filesystem::path(folder.path().toStdString()) / "data";
    std::filesystem::path file = dataFolder / "session.tlvs";
};

// The saved ids are 40 and 41 so that they can't be mistaken for the new ones: the empty core
// numbers the restored flows 1 and 2, in file order.
TEST_F(SessionAutosaveTest, RestoresFlowsWithNewIdsAndTheRestAsTheFlowlessSession) {
    TolvanSession saved;
    saved.flows = std::vector<TolvanSession::Flow>{savedFlow(40, "http://a.test/"), savedFlow(41, "http://b.test/")};
    saved.filters = std::vector<TolvanSession::Filter>{
        {"Saved", PredicateArchive::archive(Predicate::andPredicate({}))}};
    saved.inspectorCollapsed = std::map<std::string, bool>{{"log", true}};
    saved.writeToFile(file);

    SessionAutosave autosave(file);
    // An empty optional means there is nothing to tell the user as a problem. It does not mean
    // that a session was restored, because a missing file gives the same answer.
    EXPECT_EQ(autosave.restoreAtLaunch(*core), std::nullopt);
    const auto flows = core->store().flows().values();
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[0]->id(), 1);
    EXPECT_EQ(flows[1]->id(), 2);
    EXPECT_EQ(flows[1]->request()->urlString(), "http://b.test/");
    EXPECT_EQ(flows[0]->origin(), Flow::Origin::autosavedSession());
    // Restored flows live in the store, and the flowless session holds the rest. The next save
    // therefore has to take its flows from the store.
    EXPECT_FALSE(core->flowlessSession().flows);
    EXPECT_EQ(core->flowlessSession().inspectorCollapsed, saved.inspectorCollapsed);
    ASSERT_EQ(core->predicateFilterContainer().children().size(), 1u);
    EXPECT_EQ(core->predicateFilterContainer().children()[0]->name(), "Saved");

    // Saved again without the flows, the restored state goes back as it came.
    autosave.saveAtQuit(*core, false);
    // The file is read back instead of asking the core, which shows that passing false left the
    // flows out of what reached the disk while the filters and inspector state came through equal.
    const auto written = TolvanSession::initFromFile(file);
    EXPECT_FALSE(written.flows);
    EXPECT_EQ(written.filters, saved.filters);
    EXPECT_EQ(written.inspectorCollapsed, saved.inspectorCollapsed);
}

// A first launch has no session file, and that is not a problem to report. The empty listing also
// shows that no restore mark is left when there was nothing to read.
TEST_F(SessionAutosaveTest, NoFileIsNothingToRestore) {
    SessionAutosave autosave(file);
    EXPECT_EQ(autosave.restoreAtLaunch(*core), std::nullopt);
    EXPECT_EQ(core->store().flows().count(), 0u);
    EXPECT_TRUE(entriesOfDataFolder().empty());
}

TEST_F(SessionAutosaveTest, AFileThatCannotBeUsedIsMovedAsideAndReported) {
    // Every make puts something unusable at the session's path, and reported is a piece of the
    // text the user must then see. The lambdas run inside the loop, after the folder has been
    // emptied.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reported;
    } cases[] = {
        {"not JSON", [&] { std::ofstream(file) << "{\"flows\""; },
         "cannot be decoded: The given data was not valid JSON. It was moved aside"},
        {"a flow that cannot be rebuilt",
         [&] {
             // Writing this session succeeds. The failure comes when flows[0] is rebuilt, which is
             // why the message gives the flow's index and doesn't say that the file cannot be
             // decoded.
             TolvanSession session;
             session.flows = std::vector<TolvanSession::Flow>{unrebuildableFlow(1)};
             session.writeToFile(file);
         },
         "flows[0]: A saved WebSocket message lacks its content: a text message without its text, or a binary message "
         "without its bytes. It was moved aside"},
        {"a flow that cannot be rebuilt before one that does not decode",
         [&] {
             TolvanSession session;
             session.flows = std::vector<TolvanSession::Flow>{unrebuildableFlow(1), savedFlow(2, "http://b.test/")};
             // The encoded text is edited because a Flow's integer id could not hold 2.5. The
             // search runs from the end, and the 6 characters replaced are exactly "id":2 with its
             // quotes. The expected report names flows[1].id, so a decoding error further on wins
             // over the rebuild failure of flows[0].
             std::string text = sessionJSONEncoder().encode(session);
             text.replace(text.rfind("\"id\":2"), 6, "\"id\":2.5");
             std::ofstream(file) << text;
         },
         "cannot be decoded: Parsed JSON number <2.5> does not fit. (at flows[1].id). It was moved aside"},
        {"not a file that can be read", [&] { std::filesystem::create_directory(file); },
         "cannot be read: Is a directory. It was moved aside"},
        {"a rule that does not decode",
         [&] {
             // The 16 characters of "isEnabled":true become a number where a boolean belongs. Both
             // flows in this file are sound, yet the checks below expect none of them: one bad
             // rule rejects the file as a whole.
             std::string text = sessionJSONEncoder().encode(sessionWithRules());
             text.replace(text.find("\"isEnabled\":true"), 16, "\"isEnabled\":1");
             std::ofstream(file) << text;
         },
         "cannot be decoded: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all also clears the case where a directory stands at the session's path, and the
        // files that earlier cases moved aside, so the exact entry counts below hold for every
        // case.
        std::filesystem::remove_all(dataFolder);
        std::filesystem::create_directories(dataFolder);
        c.make();
        // A new core per case keeps anything an earlier case might have restored out of the flow
        // count. The settings are carried over.
        core = std::make_unique<QuorvelCore>(settings);
        SessionAutosave autosave(file);
        const auto problem = autosave.restoreAtLaunch(*core);
        ASSERT_TRUE(problem);
        const std::string& text = problem->text;
        // flowsOnly tells the caller how much was lost: true means that the flows alone were not
        // restored, false that nothing was.
        EXPECT_FALSE(problem->flowsOnly);
        EXPECT_TRUE(text.starts_with("The file \"" + file.string() + "\" ")) << text;
        EXPECT_NE(text.find(c.reported), std::string::npos) << text;
        EXPECT_EQ(text.find(".."), std::string::npos) << "one full stop ends each sentence: " << text;
        // The match ends at the opening parenthesis because the rest of the new name is not fixed
        // by this test. The listing below checks the closing part, ").tlvs".
        EXPECT_NE(text.find("moved aside as \"" + (dataFolder / "session (unreadable ").string()), std::string::npos) << text;
        EXPECT_EQ(core->store().flows().count(), 0u);
        EXPECT_FALSE(core->flowlessSession().rules) << "nothing of the file is used";
        const auto names = entriesOfDataFolder();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with("session (unreadable ") && names[0].ends_with(").tlvs")) << names[0];
        // Once the bad file is out of the way its path is free, so the same object may save there
        // again. Compare the next test, where the move fails and the save must throw.
        autosave.saveAtQuit(*core, true);
        EXPECT_EQ(entriesOfDataFolder().size(), 2u) << "a new session beside the one moved aside";
    }
}

TEST_F(SessionAutosaveTest, AnUnreadableFileThatCannotBeMovedIsNeverReplaced) {
    // A directory at the session's path can't be read as a file, and the file inside it gives the
    // test something whose survival it can check.
    std::filesystem::create_directory(file);
    std::ofstream(file / "inside") << "kept";
    // Renaming an entry needs write permission on the folder that holds it, so locking the parent
    // is what makes the move fail. The lock lasts as long as this object, so it covers the save
    // below too.
    TolvanTest::ReadOnlyFolder readOnly(dataFolder);
    if (!readOnly.locked()) GTEST_SKIP() << "this file system cannot make a folder read-only";

    SessionAutosave autosave(file);
    const auto problem = autosave.restoreAtLaunch(*core);
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->text.find("could not be moved aside"), std::string::npos) << problem->text;
    // The save must fail loudly here: replacing the entry would destroy the one copy of data that
    // could be neither read nor moved.
    EXPECT_THROW(autosave.saveAtQuit(*core, true), std::runtime_error);
    EXPECT_EQ(TolvanTest::readFile(file / "inside"), "kept");
}

// A start that finds the mark of a restore that never ended reads the file again without its
// flows: the rules, saved filters and inspector state are restored and saved at once, and the file
// is set aside whole. One that finds the mark of that read sets the file aside unread. A mark that
// names another version of the file, or says nothing, is no such mark.
TEST_F(SessionAutosaveTest, AFileWhoseLastRestoreNeverEndedIsSetAside) {
    const TolvanSession saved = sessionWithRules();
    const std::filesystem::path mark = dataFolder / "session.tlvs.restoring";
    using Step = SessionAutosave::Step;
    // These are the three rungs of the restore: everything, everything but the flows, and nothing.
    // A matching mark sends the next start one rung down from the step it names.
    enum class Outcome { whole, withoutFlows, nothing };
    const struct {
        const char* what;
        std::function<void()> make;
        Outcome outcome;
    } cases[] = {
        {"a mark of the whole restore of the file as it is",
         [&] { TolvanTest::writeFile(mark, *SessionAutosave::restoreMark(file)); }, Outcome::withoutFlows},
        {"a mark of the restore without flows of the file as it is",
         [&] { TolvanTest::writeFile(mark, *SessionAutosave::restoreMark(file, Step::withoutFlows)); }, Outcome::nothing},
        {"a mark of the file before it was saved again",
         [&] {
             // The mark is taken from the old file, then the same session is saved again. Old and
             // new differ in identity and not in what they hold, so a mark compared by contents
             // alone would wrongly match.
             const auto before = SessionAutosave::restoreMark(file);
             std::filesystem::rename(file, dataFolder / "old.tlvs"); // kept, so the new file has a new inode
             saved.writeToFile(file);
             TolvanTest::writeFile(mark, *before);
         },
         Outcome::whole},
        {"a mark of another format", [&] { TolvanTest::writeFile(mark, "restoring\n"); }, Outcome::whole},
        {"an empty mark", [&] { TolvanTest::writeFile(mark, ""); }, Outcome::whole},
        {"no mark", [] {}, Outcome::whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dataFolder);
        std::filesystem::create_directories(dataFolder);
        saved.writeToFile(file);
        c.make();
        // The old file has done its work once the new one exists with its own inode. It goes
        // before the restore so that the listings below show just what the restore left.
        std::filesystem::remove(dataFolder / "old.tlvs");
        // Contents and identity are recorded after make and before the restore, as the restore may
        // move the file away from this path.
        const std::string bytes = TolvanTest::readFile(file);
        const auto identity = SessionAutosave::restoreMark(file);
        core = std::make_unique<QuorvelCore>(settings);
        SessionAutosave autosave(file);
        const auto problem = autosave.restoreAtLaunch(*core);
        // The counts are taken once here because all three outcomes are judged by them: 1 rule
        // when the rest was restored, 0 when nothing was read.
        const std::size_t rules = core->userRuleContainer().children().size();
        const std::size_t filters = core->predicateFilterContainer().children().size();
        // A mark that doesn't fit must be ignored and also cleared away. If it stayed, the folder
        // would hold two entries instead of one.
        if (c.outcome == Outcome::whole) {
            EXPECT_EQ(problem, std::nullopt);
            EXPECT_EQ(core->store().flows().count(), 2u);
            EXPECT_EQ(rules, 1u);
            EXPECT_EQ(entriesOfDataFolder(), std::vector<std::string>{"session.tlvs"}) << "no mark is left";
            continue;
        }
        ASSERT_TRUE(problem);
        const std::string& text = problem->text;
        EXPECT_EQ(problem->flowsOnly, c.outcome == Outcome::withoutFlows);
        EXPECT_EQ(core->store().flows().count(), 0u);
        const auto names = entriesOfDataFolder();
        ASSERT_FALSE(names.empty());
        // The file set aside sorts first because a space comes before a full stop: "session (not
        // restored ..." precedes "session.tlvs". The comparisons of the complete list below rely
        // on the same order.
        const std::string aside = names[0];
        EXPECT_TRUE(aside.starts_with("session (not restored ") && aside.ends_with(").tlvs")) << aside;
        EXPECT_EQ(TolvanTest::readFile(dataFolder / aside), bytes) << "the file is never lost";
        // The mark depends on the file's identity and not on its name, so it is equal after a
        // rename. A copy would have an inode of its own and give a different mark.
        EXPECT_EQ(identity, SessionAutosave::restoreMark(dataFolder / aside)) << "moved, not copied";
        const std::string wayBack = "To bring its flows back when more memory is free, import that file (File > "
                                    "Import...) or open it with Tolvan.";
        if (c.outcome == Outcome::withoutFlows) {
            EXPECT_EQ(text, "The last start of Tolvan ended while it restored the flows, perhaps for want of memory. "
                            "The session's rules, saved filters and inspector state were restored. The file \"" +
                                file.string() + "\" was set aside whole as \"" + (dataFolder / aside).string() +
                                "\". " + wayBack);
            EXPECT_EQ(rules, 1u);
            EXPECT_EQ(filters, 1u);
            EXPECT_EQ(core->flowlessSession().inspectorCollapsed, saved.inspectorCollapsed);
            // Saved at once, without the flows; no mark left.
            EXPECT_EQ(names, (std::vector<std::string>{aside, "session.tlvs"}));
            // The new file is read back to show that the rest was on disk before any quit. If this
            // start also died, the rules and filters would still be there without the flows.
            const auto rest = TolvanSession::initFromFile(file, TolvanSession::Purpose::restore);
            EXPECT_FALSE(rest.flows);
            ASSERT_TRUE(rest.rules);
            EXPECT_EQ(rest.rules->size(), 1u);
            EXPECT_EQ(rest.filters, saved.filters);
            EXPECT_EQ(rest.inspectorCollapsed, saved.inspectorCollapsed);
        } else {
            EXPECT_EQ(text, "The last start of Tolvan ended while it read the file, even without its flows, perhaps for "
                            "want of memory. The file \"" +
                                file.string() + "\" was set aside whole as \"" + (dataFolder / aside).string() +
                                "\"; Tolvan starts with an empty session. " + wayBack);
            EXPECT_EQ(rules, 0u);
            EXPECT_EQ(filters, 0u);
            // No new session file is written in this case: one entry means that the path stays
            // free until the next save.
            EXPECT_EQ(names, std::vector<std::string>{aside}) << "the file is set aside and the mark gone";
        }
    }
}

// The mark's own failures: a folder where it cannot be written restores all the same; a file
// that the mark names and that cannot be moved aside is neither read nor replaced, and the mark
// stays for the next start.
TEST_F(SessionAutosaveTest, AMarkThatCannotBeWrittenAndAFileThatCannotBeSetAside) {
    // The first half needs a sound session: a folder that is locked still lets its files be read,
    // so the restore can succeed although no mark can be written.
    TolvanSession saved;
    saved.flows = std::vector<TolvanSession::Flow>{savedFlow(1, "http://a.test/")};
    saved.writeToFile(file);
    const std::filesystem::path mark = dataFolder / "session.tlvs.restoring";
    {
        TolvanTest::ReadOnlyFolder readOnly(dataFolder);
        if (!readOnly.locked()) GTEST_SKIP() << "this file system cannot make a folder read-only";
        SessionAutosave autosave(file);
        EXPECT_EQ(autosave.restoreAtLaunch(*core), std::nullopt);
        EXPECT_EQ(core->store().flows().count(), 1u);
    }
    // The inner scope has ended and with it the lock. Nothing but the session is there, so the
    // failed attempt to write a mark left no trace.
    EXPECT_EQ(entriesOfDataFolder(), std::vector<std::string>{"session.tlvs"});

    const std::string bytes = TolvanTest::readFile(file);
    // This is the state after a start that died in its whole restore. It must be written before
    // the second lock, which would refuse the new file.
    TolvanTest::writeFile(mark, *SessionAutosave::restoreMark(file));
    TolvanTest::ReadOnlyFolder readOnly(dataFolder);
    core = std::make_unique<QuorvelCore>(settings);
    SessionAutosave autosave(file);
    const auto problem = autosave.restoreAtLaunch(*core);
    ASSERT_TRUE(problem);
    // The text has to give both halves: why the file was to be set aside, and that it could not
    // be.
    EXPECT_NE(problem->text.find("The last start of Tolvan ended while it restored the flows"), std::string::npos) << problem->text;
    EXPECT_NE(problem->text.find("The file \"" + file.string() + "\" could not be set aside"), std::string::npos) << problem->text;
    EXPECT_EQ(core->store().flows().count(), 0u);
    EXPECT_THROW(autosave.saveAtQuit(*core, true), std::runtime_error);
    EXPECT_EQ(TolvanTest::readFile(file), bytes);
    // The mark must still name the whole restore. Had it moved on to the step without flows, the
    // next start would give up the rules and filters unread.
    EXPECT_EQ(TolvanTest::readFile(mark), *SessionAutosave::restoreMark(file)) << "the next start takes the same steps";
}

// A quit during the restore: nothing restored, the file as it was and no mark left, so the next
// start restores it.
TEST_F(SessionAutosaveTest, ARestoreToldToStopLeavesTheFileForTheNextStart) {
    TolvanSession saved;
    saved.flows = std::vector<TolvanSession::Flow>{savedFlow(1, "http://a.test/"), savedFlow(2, "http://b.test/")};
    saved.writeToFile(file);
    const std::string bytes = TolvanTest::readFile(file);
    // The flag is already set when the restore begins, so the test needs no timing or second
    // thread to stop it.
    std::atomic<bool> stop{true};
    SessionAutosave autosave(file);
    // Being told to stop is thrown and not returned as a problem, so it is kept apart from a bad
    // file: nothing is reported and the file is not moved aside.
    EXPECT_THROW(autosave.restoreAtLaunch(*core, &stop), ReadingStopped);
    EXPECT_EQ(core->store().flows().count(), 0u);
    EXPECT_EQ(TolvanTest::readFile(file), bytes);
    EXPECT_EQ(entriesOfDataFolder(), std::vector<std::string>{"session.tlvs"});

    stop = false;
    // The second start uses a new core and a new SessionAutosave, so whatever it restores can come
    // from the file alone.
    core = std::make_unique<QuorvelCore>(settings);
    EXPECT_EQ(SessionAutosave(file).restoreAtLaunch(*core, &stop), std::nullopt);
    EXPECT_EQ(core->store().flows().count(), 2u);
}

// A quit while the rest of a file is read without its flows, after a start that ended in its
// restore: the mark is as that start left it, so the next start reads the rest again rather than
// the whole file.
TEST_F(SessionAutosaveTest, AQuitWhileTheRestIsReadLeavesTheMarkAsItWas) {
    sessionWithRules().writeToFile(file);
    const std::string bytes = TolvanTest::readFile(file);
    const std::filesystem::path mark = dataFolder / "session.tlvs.restoring";
    // The mark's text is kept to compare byte for byte after the stop. It names the whole restore,
    // so this start begins at the read without flows.
    const std::string whole = *SessionAutosave::restoreMark(file);
    TolvanTest::writeFile(mark, whole);
    std::atomic<bool> stop{true};
    EXPECT_THROW(SessionAutosave(file).restoreAtLaunch(*core, &stop), ReadingStopped);
    EXPECT_EQ(core->userRuleContainer().children().size(), 0u);
    EXPECT_EQ(TolvanTest::readFile(file), bytes);
    // A mark left naming the read without flows would make the next start set the file aside
    // unread, and the user would lose the rules because of a quit, not a failure.
    EXPECT_EQ(TolvanTest::readFile(mark), whole);

    stop = false;
    core = std::make_unique<QuorvelCore>(settings);
    const auto problem = SessionAutosave(file).restoreAtLaunch(*core, &stop);
    ASSERT_TRUE(problem);
    // This proves that the kept mark was obeyed: the file still holds two flows, and the start
    // restores the rule without them.
    EXPECT_TRUE(problem->flowsOnly) << problem->text;
    EXPECT_EQ(core->userRuleContainer().children().size(), 1u);
    EXPECT_EQ(core->store().flows().count(), 0u);
}

// A file system can leave zeros at the end of a file after a crash.
TEST_F(SessionAutosaveTest, NULBytesAfterTheSessionRestoreAsWithoutThem) {
    TolvanSession saved;
    saved.flows = std::vector<TolvanSession::Flow>{savedFlow(1, "http://a.test/")};
    // 64 << 10 is 65,536 zero bytes, written after the end of complete JSON. Nothing of the
    // session is missing, so the file must not be treated as unreadable and moved aside.
    TolvanTest::writeFile(file, sessionJSONEncoder().encode(saved) + std::string(64 << 10, '\0'));
    SessionAutosave autosave(file);
    EXPECT_EQ(autosave.restoreAtLaunch(*core), std::nullopt);
    EXPECT_EQ(core->store().flows().count(), 1u);
    EXPECT_EQ(entriesOfDataFolder(), std::vector<std::string>{"session.tlvs"});
}

// A program ended while it saved (as the kernel's out-of-memory killer ends it) leaves its
// temporary files beside the session and the restore mark: the next start removes them, restores
// the session as it was before that save and says so (the log alone did); files of other names are
// left alone.
TEST_F(SessionAutosaveTest, TheTemporaryFilesOfASaveThatDiedAreRemovedAtTheNextStart) {
    TolvanSession saved;
    saved.flows = std::vector<TolvanSession::Flow>{savedFlow(1, "http://a.test/")};
    saved.writeToFile(file);
    const auto mark = SessionAutosave(file).restoreMarkPath();
    // A child process stands for the program that died, so its end leaves files behind exactly as
    // they were, without any cleanup in this process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (const auto& target : {file, mark}) {
            // The writer is allocated and never deleted, because its destructor must not get a
            // chance to tidy up the temporary file.
            auto* writer = new CoreTolvan::AtomicFileWriter(target, 0600); // never committed nor removed
            writer->write(std::string_view(R"({"version":"1.0","flows":[)"));
        }
        ::_exit(0);
    }
    int status = 0;
    // Waiting for the child makes sure that both temporary files exist before they are counted.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(entriesOfDataFolder().size(), 3u) << "the session and the two temporary files";
    // These are near misses. The first doesn't end in ".tmp", and the second has three letters
    // where a temporary has six characters, so a cleanup by prefix or suffix alone would delete a
    // user's file.
    TolvanTest::writeFile(dataFolder / "session.tlvs.backup", "the user's");
    TolvanTest::writeFile(dataFolder / "session.tlvs.old.tmp", "the user's");

    // The session's own temporary, by its name: "session.tlvs.", six letters or digits, ".tmp".
    // The mark's ("session.tlvs.restoring.XXXXXX.tmp") and the user's file do not take that form.
    const std::string prefix = "session.tlvs.";
    const std::string suffix = ".tmp";
    std::vector<std::string> temporaries;
    for (const auto& name : entriesOfDataFolder()) {
        // A temporary's name has 13 + 6 + 4 = 23 characters. The mark's has 33 and the user's
        // "session.tlvs.old.tmp" has 20, so length alone rules both out. Checking it first also
        // keeps the range below valid.
        if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        const auto isLetterOrDigit = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
        if (std::all_of(name.begin() + prefix.size(), name.end() - suffix.size(), isLetterOrDigit)) temporaries.push_back(name);
    }
    ASSERT_EQ(temporaries.size(), 1u);
    // The name must be learnt before the restore, which deletes the file, because the expected
    // note quotes it.
    const std::string temporary = temporaries[0];
    SessionAutosave autosave(file);
    EXPECT_EQ(autosave.restoreAtLaunch(*core), std::nullopt);
    EXPECT_EQ(core->store().flows().count(), 1u);
    EXPECT_EQ(entriesOfDataFolder(),
              (std::vector<std::string>{"session.tlvs", "session.tlvs.backup", "session.tlvs.old.tmp"}));
    // Two temporaries were removed but one note is expected: the session's own tells of a lost
    // save, while the mark's has nothing in it for the user. Notes are kept apart from the problem
    // result, which stays empty.
    EXPECT_EQ(autosave.restoreNotes(),
              (std::vector<SessionAutosave::RestoreNote>{
                  {"The last save of the session did not finish.",
                   "Removed \"" + (dataFolder / temporary).string() +
                       "\", left by a save that did not finish. The session is the one saved before it."}}));
    // Said once: the next start has nothing to say.
    autosave.saveAtQuit(*core, true);
    // The same SessionAutosave object restores again, so the notes of the earlier start must not
    // linger in it.
    core = std::make_unique<QuorvelCore>(settings);
    EXPECT_EQ(autosave.restoreAtLaunch(*core), std::nullopt);
    EXPECT_TRUE(autosave.restoreNotes().empty());
}

// The save at quit never refuses: a flow whose WebSocket messages the memory left would not hold (a
// record copies them) is saved without them, counted as not kept, and the log says how many; the
// flow beside it is saved whole. The next launch tells the user (the log alone did), once.
TEST_F(SessionAutosaveTest, TheSaveAtQuitShortOfMemorySavesAFlowWithoutWhatItWouldCopy) {
    // The two messages carry 1 MiB each, and the close message is set separately so that the test
    // can tell losing the messages from losing the whole WebSocket.
    auto webSocket = FlowWebSocket::make();
    const auto payload = FlowWebSocket::Message::Content::binary(std::vector<std::uint8_t>(1 << 20, 7));
    for (int i = 0; i < 2; ++i) {
        webSocket->appendMessage(std::make_shared<const FlowWebSocket::Message>(
            FlowWebSocket::Message{payload, FlowWebSocket::Sender::server, {}}));
    }
    webSocket->setCloseMessage(std::make_shared<const FlowWebSocket::CloseMessage>(
        FlowWebSocket::CloseMessage{{}, {1000, std::nullopt}, FlowWebSocket::Sender::client}));
    auto socket = Flow::make(-1, Flow::HttpRequest::make("ws://a.test/feed", "GET", {}, "HTTP/1.1"), std::nullopt);
    socket->setResponse(Flow::HttpResponse::make(101, {}, "Switching Protocols", "HTTP/1.1", webSocket));
    auto page = Flow::initFromSessionFlow(savedFlow(1, "http://a.test/"));
    page->request()->setBody(FlowHttpMessageBody::initWithDataContent({'o', 'k'}, std::nullopt, std::nullopt));
    // The page is added first, so it is at index 0 of the saved flows and the WebSocket flow at
    // index 1, as the checks below assume.
    core->store().addFlows({page, socket}, Flow::Origin::autosavedSession());

    TolvanTest::LogRecorder log;
    // The save is told that 5 MiB are free. That is more than the 2 MiB of payload and still too
    // little, so the save reckons with more than the bare bytes. The reader is static and must be
    // reset after the save, or it would govern later saves as well.
    FlowExporter::setMemoryReader([]() -> std::uintmax_t { return std::uintmax_t(5) << 20; });
    SessionAutosave(file).saveAtQuit(*core, true);
    FlowExporter::setMemoryReader(nullptr);
    const auto saved = TolvanSession::initFromFile(file);
    ASSERT_EQ(saved.flows->size(), 2u);
    EXPECT_EQ(saved.flows->at(0).request.message.body->data, FlowText::toBytes("ok"));
    const auto& savedSocket = *saved.flows->at(1).response->webSocket;
    EXPECT_TRUE(savedSocket.messages.empty());
    // The count keeps the loss visible in the record itself: an empty list with 2 not kept differs
    // from a connection that never had a message. The close message stays.
    EXPECT_EQ(savedSocket.messagesNotKept, 2);
    EXPECT_TRUE(savedSocket.closeMessage);
    const std::string said =
        "The session was saved; for want of memory, the WebSocket messages of 1 flow were not kept.";
    // The line may reach the recorder some time after the save returns, so the test looks for it
    // up to 200 times, 10 ms apart, and gives up after about 2 seconds.
    for (int i = 0; i < 200 && log.text().find(said) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(log.text().find(said), std::string::npos) << log.text();

    core = std::make_unique<QuorvelCore>(settings);
    SessionAutosave next(file);
    EXPECT_EQ(next.restoreAtLaunch(*core), std::nullopt);
    EXPECT_EQ(core->store().flows().count(), 2u);
    // A new object and a new core know nothing of the earlier save, so the number in this note has
    // to come from the session file.
    EXPECT_EQ(next.restoreNotes(),
              (std::vector<SessionAutosave::RestoreNote>{
                  {"Some WebSocket messages were not saved.",
                   "When Tolvan last quit, memory was short: the session was saved without the WebSocket messages of "
                   "1 flow."}}));
    next.saveAtQuit(*core, true);
    // The second save has no messages left to drop, so it writes no such count, and that is what
    // keeps the third launch silent.
    EXPECT_FALSE(TolvanSession::initFromFile(file).flowsSavedWithoutWebSocketMessages);
    core = std::make_unique<QuorvelCore>(settings);
    EXPECT_EQ(next.restoreAtLaunch(*core), std::nullopt);
    EXPECT_TRUE(next.restoreNotes().empty());
}

// The decision is a static function of three values, so this needs neither a core nor a file.
// Without flows the answer is discard whatever the setting. With flows, the option turns always
// into discard and never into keep, but leaves ask as it is. An unset setting counts as ask.
TEST(SessionAutosave, KeepFlowsDecision) {
    using Keep = SessionAutosave::KeepFlows;
    struct Case {
        bool hasFlows;
        std::optional<AutosaveSession> setting;
        bool option;
        Keep expected;
    } cases[] = {
        {false, AutosaveSession::always, false, Keep::discard},
        {false, AutosaveSession::ask, false, Keep::discard},
        {true, AutosaveSession::always, false, Keep::keep},
        {true, AutosaveSession::always, true, Keep::discard},
        {true, AutosaveSession::never, false, Keep::discard},
        {true, AutosaveSession::never, true, Keep::keep},
        {true, AutosaveSession::ask, false, Keep::ask},
        {true, AutosaveSession::ask, true, Keep::ask},
        {true, std::nullopt, false, Keep::ask},
    };
    for (const auto& c : cases) {
        // A failing row prints its inputs, with -1 for a setting that is not set, because the rows
        // have no names.
        EXPECT_EQ(SessionAutosave::keepFlowsDecision(c.hasFlows, c.setting, c.option), c.expected)
            << c.hasFlows << " " << (c.setting ? static_cast<int>(*c.setting) : -1) << " " << c.option;
    }
}

} // namespace
