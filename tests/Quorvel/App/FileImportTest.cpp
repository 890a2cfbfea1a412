// Opening HAR and session files: names, failures that stop one file only, and what a session file
// gives (its flows alone).

#include "Quorvel/App/FileImport.h"
#include "Quorvel/Session/SessionJSONCoding.h"
#include "tests/Quorvel/Core/FlowStoreTestSupport.h"

#include <QTemporaryDir>

#include <fstream>

using namespace FlowStoreTesting;
namespace fs = std::filesystem;

namespace {

TolvanSession::Flow savedFlow(const std::string& url) {
    TolvanSession::Flow flow;
    flow.id = 7;
    flow.request.method = "GET";
    flow.request.path = url;
    flow.request.message.httpVersion = "HTTP/1.1";
    flow.request.message.body = TolvanSession::Flow::HttpMessage::Body{};
    return flow;
}

const std::string oneEntry =
    R"({"log":{"version":"1.2","entries":[{"time":1,"request":{"url":"http://har/","httpVersion":"HTTP/1.1"}}]}})";

} // namespace

class FileImportTest : public FlowStoreFixture {
protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = fs::path(folder.path().toStdString()) / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const auto& flow : store->flows().values()) out.push_back(flow->request()->urlString());
        return out;
    }

    QTemporaryDir folder;
};

TEST_F(FileImportTest, EachFileIsImportedWholeOrReportedAndTheOthersGoOn) {
    TolvanSession withRules;
    withRules.flows = std::vector{savedFlow("http://one/"), savedFlow("http://two/")};
    withRules.filters = std::vector<TolvanSession::Filter>{{"saved", {1, 2, 3}}};
    withRules.rules = std::vector<TolvanSession::Rule>{{"a rule", true, UserFlowRuleFilter::all(), {7}, TypedUserFlowRuleContent::blocking(BlockingRule::Content())}};
    withRules.inspectorCollapsed = std::map<std::string, bool>{{"log", true}};
    const fs::path session = fs::path(folder.path().toStdString()) / "saved.tlvs";
    withRules.writeToFile(session);

    TolvanSession brokenFlow;
    auto socketFlow = savedFlow("http://three/");
    socketFlow.response = TolvanSession::Flow::HttpResponse{};
    socketFlow.response->status = 101;
    socketFlow.response->webSocket = TolvanSession::Flow::HttpResponse::WebSocket{};
    socketFlow.response->webSocket->messages.push_back({}); // a text message without its text
    brokenFlow.flows = std::vector{savedFlow("http://fine/"), socketFlow};
    const fs::path broken = fs::path(folder.path().toStdString()) / "broken.tlvs";
    brokenFlow.writeToFile(broken);

    const fs::path har = write("capture.har", oneEntry);
    const fs::path big = write("big.har", "");
    fs::resize_file(big, std::uintmax_t(1) << 42); // sparse: no disk is spent, and more than any memory

    // A relative name is recorded as the absolute path.
    const fs::path relative = fs::relative(har, fs::current_path());
    const std::vector<fs::path> files = {
        write("upper.HAR", oneEntry), write("notes.txt", oneEntry), fs::path(folder.path().toStdString()) / "missing.har",
        write("bad.har", "{\"log\":"), broken, big, session, relative,
    };
    const auto failures = FileImport::importFiles(*store, files);
    pump();

    std::vector<std::pair<std::string, std::string>> reported;
    for (const auto& failure : failures) reported.emplace_back(failure.file.filename().string(), failure.message);
    ASSERT_EQ(reported.size(), 6u);
    EXPECT_EQ(reported[0].first, "upper.HAR") << "the ending is matched with its case";
    EXPECT_EQ(reported[0].second, "Not a HAR file (.har) or a session file (.tlvs).");
    EXPECT_EQ(reported[1].first, "notes.txt");
    EXPECT_EQ(reported[2].first, "missing.har");
    EXPECT_NE(reported[2].second.find("No such file"), std::string::npos) << reported[2].second;
    EXPECT_EQ(reported[3].first, "bad.har");
    EXPECT_NE(reported[3].second.find("not valid JSON"), std::string::npos) << reported[3].second;
    EXPECT_EQ(reported[4].first, "broken.tlvs") << "one bad flow refuses the whole file";
    EXPECT_EQ(reported[5].first, "big.har");
    EXPECT_NE(reported[5].second.find("too large"), std::string::npos) << reported[5].second;
    for (const auto& [name, message] : reported) {
        EXPECT_TRUE(message.ends_with('.') && !message.ends_with("..")) << "a sentence: " << message;
    }

    EXPECT_EQ(urls(), (std::vector<std::string>{"http://one/", "http://two/", "http://har/"}));
    const auto flows = store->flows().values();
    EXPECT_EQ(flows[0]->id(), 1);
    EXPECT_EQ(flows[0]->origin(), Flow::Origin::imported(session.string()));
    EXPECT_EQ(flows[2]->origin(), Flow::Origin::imported(har.string()));
}

TEST_F(FileImportTest, ASessionGivesItsFlowsOnly) {
    TolvanSession empty;
    const fs::path file = fs::path(folder.path().toStdString()) / "empty.tlvs";
    empty.writeToFile(file);
    EXPECT_TRUE(FileImport::flowsFromFile(file).empty()) << "a session without flows";
    EXPECT_THROW(FileImport::flowsFromFile(write("capture.json", oneEntry)), FileImport::RefusedName);
    EXPECT_EQ(FileImport::flowsFromFile(write("x.har", oneEntry)).size(), 1u);
}

// A file system can leave zeros at the end of a file after a crash: the file reads as without
// them. Zeros inside the document are still an error.
TEST_F(FileImportTest, NULBytesAfterTheDocumentAreIgnored) {
    TolvanSession saved;
    saved.flows = std::vector{savedFlow("http://one/")};
    const std::string zeros(64 << 10, '\0');
    const fs::path session = write("tail.tlvs", sessionJSONEncoder().encode(saved) + zeros);
    const fs::path har = write("tail.har", oneEntry + zeros);
    const fs::path inside = write("inside.har", oneEntry.substr(0, 8) + zeros + oneEntry.substr(8));
    const auto failures = FileImport::importFiles(*store, {session, har, inside});
    pump();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].file, inside);
    EXPECT_EQ(failures[0].message, "The given data was not valid JSON.");
    EXPECT_EQ(urls(), (std::vector<std::string>{"http://one/", "http://har/"}));
}
