// Downloaded Content and Raw TCP Text written into real folders: the naming table, the texts, the
// counters, and names and folders that try to lead elsewhere.

#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Toolbar/Exporters/BodyExporter.h"
#include "Quorvel/Toolbar/Exporters/PerFlowExportDestination.h"
#include "Quorvel/Toolbar/Exporters/TCPExporter.h"
#include "tests/Quorvel/CodeGenerators/CodeGeneratorTestSupport.h"
#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <map>
#include <sstream>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorvel;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// Every file below `folder`, by its path relative to it, with its bytes; links are listed as "-> target".
Files filesBelow(const fs::path& folder) {
    Files files;
    // A folder that was not made gives an empty map, so a test can compare an export that wrote
    // nothing with {}. Folders are not listed either: an empty one leaves no trace in the map and
    // needs an fs::exists check of its own.
    if (!fs::exists(folder)) return files;
    // The iterator lists a link to a folder but does not go into it, since following such links
    // has to be asked for. What lies behind a link is therefore not counted as content of this
    // folder.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), folder).string();
        // Asked before is_regular_file, which follows links: the other way round, a link to a file
        // would be listed with its target's bytes and look like an ordinary copy.
        if (it->is_symlink()) {
            files[name] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            files[name] = TolvanTest::readFile(it->path());
        }
    }
    return files;
}

// Designated initializers must keep the order of these fields, url first and reason last. An empty
// optional differs from an empty string: status nullopt means no response at all, and responseBody
// nullopt means a response whose body is not there, while "" is a body of zero bytes.
struct FlowFixture {
    std::string url = {};
    std::optional<std::string> requestBody = "";
    std::optional<std::uint32_t> status = 200;
    std::optional<std::string> responseBody = std::nullopt;
    CoreTolvan::HttpHeaderCollection responseHeaders = {};
    std::string reason = "OK";
};

std::shared_ptr<Flow> makeFlow(const FlowFixture& fixture) {
    static std::int64_t nextId = 1;
    auto flow = Flow::make(nextId++, CodeGeneratorTesting::request(fixture.url, "GET", {{"Host", "h"}}, fixture.requestBody),
                           std::nullopt);
    // Without a status the flow stays without a response, and the fixture's reason, headers and
    // response body are ignored.
    if (fixture.status) {
        flow->setResponse(CodeGeneratorTesting::response(*fixture.status, fixture.reason, fixture.responseHeaders, fixture.responseBody));
    }
    return flow;
}

// The flows an export noted for a response body that fell short so, in order.
std::vector<std::shared_ptr<Flow>> notedAs(const PerFlowExporter::Written& written, BodyShortfall::Kind kind) {
    // The result holds the same pointers as the export's notes, so comparing it with an expected
    // vector checks identity and order, not equal content. A flow noted twice with one kind would
    // appear twice.
    std::vector<std::shared_ptr<Flow>> flows;
    for (const auto& noted : written.noted) {
        if (noted.note.shortfall.kind == kind) flows.push_back(noted.flow);
    }
    return flows;
}

// Common ground for the export tests: a temporary home, settings with the bundled defaults, and a
// destination path that SetUp leaves unmade, because the exporter has to make it. Tests set the
// options they depend on before exporting; whatever they don't set keeps its default.
class PerFlowExport : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_shared<Settings>(home.filePath(QStringLiteral("Tolvan.conf")));
        settings->registerBundledDefaults();
        // One level below home, so the settings file lies outside root. A test can then remove
        // root entirely, or inspect all that is in it, without touching or meeting Tolvan.conf.
        root = fs::path(home.path().toStdString()) / "out";
        fs::create_directories(root);
        destination = root / "export";
    }

    // Returns the folder the export really used: nullopt when there was nothing to write, and a
    // numbered sibling of destination when that name was already taken. The other results, such as
    // the noted flows, are dropped here, so tests that need them call writeItems themselves.
    std::optional<fs::path> exportWith(const PerFlowExporter& exporter, const std::vector<FlowFixture>& fixtures) {
        std::vector<std::shared_ptr<Flow>> flows;
        for (const auto& fixture : fixtures) flows.push_back(makeFlow(fixture));
        return exporter.writeItems(destination, [flows] { return flows; }).folder;
    }

    QTemporaryDir home;
    std::shared_ptr<Settings> settings;
    fs::path root;
    fs::path destination;
};

} // namespace

TEST_F(PerFlowExport, BodyFilesAreNamedAfterTheirURLs) {
    struct Case {
        const char* what;
        bool structure;
        bool only2xx;
        std::vector<FlowFixture> flows;
        Files files;
    };
    // A repeated name gets its number before the extension, or at the end when there is none: the
    // second logo.png becomes logo[1].png, the second search becomes search[1]. With the URL
    // structure the count is kept within the folder, and the port joins the host with an
    // underscore, as in shop_8080.
    const Case cases[] = {
        {"the same path twice",
         false,
         false,
         {{.url = "http://shop/img/logo.png", .responseBody = "one"}, {.url = "http://shop/img/logo.png", .responseBody = "two"}},
         {{"logo.png", "one"}, {"logo[1].png", "two"}}},
        {"with the URL structure and a port",
         true,
         false,
         {{.url = "http://shop:8080/img/logo.png", .responseBody = "one"},
          {.url = "http://shop:8080/img/logo.png", .responseBody = "two"}},
         {{"shop_8080/img/logo.png", "one"}, {"shop_8080/img/logo[1].png", "two"}}},
        {"the root path", false, false, {{.url = "http://shop/", .responseBody = "home"}}, {{"shop_index.html", "home"}}},
        {"the root path with structure", true, false, {{.url = "http://shop/", .responseBody = "home"}},
         {{"shop/_index.html", "home"}}},
        {"a query is not part of the name",
         false,
         false,
         {{.url = "http://shop/search?q=1", .responseBody = "1"}, {.url = "http://shop/search?q=2", .responseBody = "2"}},
         {{"search", "1"}, {"search[1]", "2"}}},
        {"a trailing slash", false, false, {{.url = "http://shop/a/b/", .responseBody = "b"}}, {{"b", "b"}}},
        {"only 2xx",
         false,
         true,
         {{.url = "http://s/304", .status = 304, .responseBody = "x"},
          {.url = "http://s/500", .status = 500, .responseBody = "x"},
          {.url = "http://s/200", .status = 200, .responseBody = "ok"},
          {.url = "http://s/299", .status = 299, .responseBody = "ok"}},
         {{"200", "ok"}, {"299", "ok"}}},
        {"every status",
         false,
         false,
         {{.url = "http://s/304", .status = 304, .responseBody = "x"}, {.url = "http://s/500", .status = 500, .responseBody = "y"}},
         {{"304", "x"}, {"500", "y"}}},
        {"no response, no body yet, an empty body",
         false,
         false,
         {{.url = "http://s/a", .status = std::nullopt},
          {.url = "http://s/b", .responseBody = std::nullopt},
          {.url = "http://s/c", .responseBody = ""}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A leftover folder from the previous case would make the export move on to export[1], and
        // the checks on destination would then look at the old files.
        fs::remove_all(destination);
        settings->setValue(DefaultsKeys::bodyExportMaintainURLStructure, c.structure);
        settings->setValue(DefaultsKeys::bodyExportOnly2xxStatuses, c.only2xx);
        const auto written = exportWith(BodyExporter(settings), c.flows);
        EXPECT_EQ(filesBelow(destination), c.files);
        EXPECT_EQ(written, c.files.empty() ? std::nullopt : std::optional(destination));
        EXPECT_EQ(fs::exists(destination), !c.files.empty()) << "an export without items makes nothing";
    }

    // An upgraded response keeps only the empty marker body.
    auto upgraded = Flow::make(99, CodeGeneratorTesting::request("http://s/ws", "GET", {}, ""), std::nullopt);
    // The last case above left the 2xx filter off, so status 101 is not what keeps this flow out;
    // there is simply no body to write.
    upgraded->setResponse(Quorvel::FlowHttpResponse::make(101, {}, "Switching Protocols", "HTTP/1.1", FlowWebSocket::make()));
    fs::remove_all(destination);
    EXPECT_EQ(BodyExporter(settings).writeItems(destination, [&] { return std::vector{upgraded}; }).folder, std::nullopt);
}

TEST_F(PerFlowExport, RawTextFilesHoldTheMessagesAsStored) {
    settings->setValue(DefaultsKeys::tcpExportMaintainURLStructure, false);
    const std::vector<FlowFixture> flows = {
        {.url = "http://shop/app.js?v=1",
         .responseBody = "x()",
         .responseHeaders = {{"Content-Type", "text/javascript"}, {"content-encoding", "gzip"},
                             {"TRANSFER-ENCODING", "chunked"}, {"Content-Length", "99"}, {"X-A", "1"}, {"x-a", "2"}}},
        {.url = "http://shop/", .status = 204, .responseBody = "", .reason = ""},
        {.url = "http://shop/wait", .status = std::nullopt},
        {.url = "http://shop/incomplete", .requestBody = std::nullopt, .status = std::nullopt},
    };
    const std::string request = "GET http://shop/app.js?v=1 HTTP/1.1\r\nHost: h\r\n\r\n";
    // The two encoding headers are dropped whatever their letter case, while the rest stay in
    // order and spelled as stored: X-A and x-a remain two lines, and Content-Length still says 99
    // above a body of 3 bytes.
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nContent-Length: 99\r\nX-A: 1\r\nx-a: 2\r\n\r\nx()";
    exportWith(TCPExporter(settings), flows);
    // The name takes .txt after its own extension, giving app.js.txt. Between request and response
    // stands a separator of "\r\n\r\n" in addition to the blank line that ends the request's
    // headers; a flow without a response gets no separator. An empty reason still leaves the space
    // after 204.
    EXPECT_EQ(filesBelow(destination), (Files{
                                           {"app.js.txt", request + "\r\n\r\n" + response},
                                           {"shop_index.html.txt", "GET http://shop/ HTTP/1.1\r\nHost: h\r\n\r\n\r\n\r\n"
                                                                   "HTTP/1.1 204 \r\n\r\n"},
                                           {"wait.txt", "GET http://shop/wait HTTP/1.1\r\nHost: h\r\n\r\n"},
                                           // A request that announces no body has none to wait for.
                                           {"incomplete.txt", "GET http://shop/incomplete HTTP/1.1\r\nHost: h\r\n\r\n"},
                                       }));

    fs::remove_all(destination);
    settings->setValue(DefaultsKeys::tcpExportSeparateReqRes, true);
    // With separate files the name becomes a folder. The repeated flow shares app.js and has its
    // two files numbered instead, so request[1].txt and response[1].txt belong together. The third
    // flow has no response and gets no response.txt.
    exportWith(TCPExporter(settings), {flows[0], flows[0], flows[2]});
    EXPECT_EQ(filesBelow(destination), (Files{
                                           {"app.js/request.txt", request},
                                           {"app.js/response.txt", response},
                                           {"app.js/request[1].txt", request},
                                           {"app.js/response[1].txt", response},
                                           {"wait/request.txt", "GET http://shop/wait HTTP/1.1\r\nHost: h\r\n\r\n"},
                                       }));
}

// Bodies not kept for want of memory or streamed and not kept: Downloaded Content names the flows
// it had to skip and why, and raw text says so where the body would be.
TEST_F(PerFlowExport, BodiesNotKeptAreSkippedByNameOrSaidInTheText) {
    // Builds a flow whose response announces 2097152 bytes (2 MiB) but carries a marker in place
    // of its body. With requestKept false, the request body is replaced by a marker as well.
    const auto notKept = [](std::string url, std::uint32_t status, bool requestKept,
                            const std::shared_ptr<FlowHttpMessageBody>& marker = FlowHttpMessageBody::notKept()) {
        auto flow = makeFlow({.url = std::move(url), .status = status, .responseBody = std::nullopt,
                              .responseHeaders = {{"Content-Length", "2097152"}}});
        flow->response()->setBody(marker);
        if (!requestKept) flow->request()->setBody(FlowHttpMessageBody::notKept());
        return flow;
    };
    // Later lines refer to these by index: 0 big, 1 small, 2 gone (404), 3 up (its request body is
    // missing too), 4 live and 5 lost (500), the last two streamed. Only small has a body that can
    // be written.
    const std::vector<std::shared_ptr<Flow>> flows{
        notKept("http://s/big", 200, true), makeFlow({.url = "http://s/small", .responseBody = "ok"}),
        notKept("http://s/gone", 404, true), notKept("http://s/up", 201, false),
        notKept("http://s/live", 200, true, FlowHttpMessageBody::streamed()),
        notKept("http://s/lost", 500, true, FlowHttpMessageBody::streamed())};
    // Made once, before the options change in the loop, so the checks also require the exporter to
    // read its settings at each write and not when it is constructed.
    const BodyExporter bodies(settings);
    for (const bool only2xx : {true, false}) {
        SCOPED_TRACE(only2xx ? "only 2xx" : "every status");
        settings->setValue(DefaultsKeys::bodyExportOnly2xxStatuses, only2xx);
        settings->setValue(DefaultsKeys::bodyExportMaintainURLStructure, false);
        fs::remove_all(destination);
        const auto written = bodies.writeItems(destination, [&] { return flows; });
        EXPECT_EQ(filesBelow(destination), (Files{{"small", "ok"}}));
        // Notes follow the order of the flows. Under the 2xx filter big and up remain; without it
        // gone comes between them, hence the insert at position 1.
        std::vector<std::shared_ptr<Flow>> expected{flows[0], flows[3]};
        if (!only2xx) expected.insert(expected.begin() + 1, flows[2]);
        EXPECT_EQ(notedAs(written, BodyShortfall::Kind::notKept), expected) << "a status left out is not for want of memory";
        using Flows = std::vector<std::shared_ptr<Flow>>;
        EXPECT_EQ(notedAs(written, BodyShortfall::Kind::streamed), only2xx ? Flows{flows[4]} : (Flows{flows[4], flows[5]}));
        // For up, both bodies are missing, yet only the response is noted, since this exporter
        // writes response bodies alone. An empty list would pass all_of, but the two checks above
        // already require notes.
        EXPECT_TRUE(std::all_of(written.noted.begin(), written.noted.end(),
                                [](const auto& noted) { return noted.leftOut && noted.note.isResponse; }));
    }
    fs::remove_all(destination);
    EXPECT_EQ(bodies.writeItems(destination, [&] { return std::vector{flows[0]}; }).folder, std::nullopt)
        << "nothing is made when every flow is skipped";

    settings->setValue(DefaultsKeys::tcpExportMaintainURLStructure, false);
    settings->setValue(DefaultsKeys::tcpExportSeparateReqRes, false);
    fs::remove_all(destination);
    const auto raw = TCPExporter(settings).writeItems(destination, [&] { return std::vector{flows[3], flows[4]}; });
    // Written with their marks, and named.
    using Noted = PerFlowExporter::NotedFlow;
    // Raw text is still written for these flows, with a mark where the body would be, so leftOut
    // is false here, unlike in the notes of the body export.
    const auto noted = [](const std::shared_ptr<Flow>& flow, bool isResponse, BodyShortfall::Kind kind) {
        return Noted{flow, {isResponse, {kind}}, false};
    };
    // One flow can have two notes, request before response: up lacks both bodies and is listed
    // twice, live lacks only the response body and is listed once.
    EXPECT_EQ(raw.noted, (std::vector<Noted>{noted(flows[3], false, BodyShortfall::Kind::notKept),
                                             noted(flows[3], true, BodyShortfall::Kind::notKept),
                                             noted(flows[4], true, BodyShortfall::Kind::streamed)}));
    // The mark takes the place of the body alone. The headers stay as stored, including a
    // Content-Length that does not match the length of the mark.
    EXPECT_EQ(filesBelow(destination),
              (Files{{"up.txt", "GET http://s/up HTTP/1.1\r\nHost: h\r\n\r\n<Not kept for want of memory>\r\n\r\n"
                                "HTTP/1.1 201 OK\r\nContent-Length: 2097152\r\n\r\n<Not kept for want of memory>"},
                     {"live.txt", "GET http://s/live HTTP/1.1\r\nHost: h\r\n\r\n\r\n\r\n"
                                  "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n<Streamed and not kept>"}}));
}

TEST_F(PerFlowExport, AFileWhereAFolderIsNeededEndsTheExportAndKeepsWhatWasWritten) {
    // The structure is what causes the clash: the first URL writes h/a as a file, and the second
    // needs h/a as a folder to put b in. Written flat, the names would be a, b and c.
    settings->setValue(DefaultsKeys::bodyExportMaintainURLStructure, true);
    try {
        exportWith(BodyExporter(settings), {{.url = "http://h/a", .responseBody = "a"},
                                            {.url = "http://h/a/b", .responseBody = "b"},
                                            {.url = "http://h/c", .responseBody = "c"}});
        FAIL() << "the folder a cannot be made";
    } catch (const ExportCutShortError& error) {
        // The whole message is compared, including the reason from the system and the singular "1
        // flow, written whole"; the full disk test below checks the plural form.
        EXPECT_EQ(std::string(error.what()), "Cannot create the folder \"" + (destination / "h" / "a").string() +
                                                 "\": Not a directory. The export stopped there: the folder \"" +
                                                 destination.string() + "\" holds 1 flow, written whole.");
        EXPECT_EQ(error.wholeFlows(), 1u);
    }
    // h/c would have had room but comes after the failure, so its absence shows that the export
    // ends at the first error and does not go on with the next flow.
    EXPECT_EQ(filesBelow(destination), (Files{{"h/a", "a"}}));
}

// A full disk (a small file system in a mount namespace of the test's own) cuts a folder export
// short: it says why and what the folder holds, the flows written before are there whole, and
// nothing of the flow it stopped at stays, not even its request's file.
TEST_F(PerFlowExport, AFullDiskCutsTheExportShortAndItSaysWhatTheFolderHolds) {
    settings->setValue(DefaultsKeys::tcpExportMaintainURLStructure, false);
    // Two files for each flow, so that the disk can fill up after a request file has been written
    // and the test can see whether that file goes too.
    settings->setValue(DefaultsKeys::tcpExportSeparateReqRes, true);
    std::vector<std::shared_ptr<Flow>> flows;
    // Twenty bodies of 40 KiB make 800 KiB against a file system of 256 KiB. At most six of them
    // fit, so some flows are written and the export is sure to be cut short.
    for (int i = 0; i < 20; ++i) {
        const std::string body(40 * 1024, 'b');
        flows.push_back(makeFlow({.url = "http://h/f" + std::to_string(i), .responseBody = body}));
    }
    // Kept in home and not under root: the child covers root with its own file system, which
    // disappears when it exits, while this file stays for the parent to read.
    const fs::path result = fs::path(home.path().toStdString()) / "result.txt";
    // The mount needs a namespace of its own, and taking one changes the view of the whole calling
    // process, so a child does it. A failed gtest check in the child would not reach the parent;
    // the child therefore writes down what it saw and the parent does the checking.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The 256 KiB file system is seen by this process alone, and goes with it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tolvan-full", root.c_str(), "tmpfs", 0, "size=256k") != 0) {
            ::_exit(77);
        }
        std::ofstream out(result);
        try {
            TCPExporter(settings).writeItems(destination, [&] { return flows; });
            out << "no error\n";
        } catch (const ExportCutShortError& error) {
            out << error.wholeFlows() << "\n" << error.what() << "\n";
        } catch (const std::exception& error) {
            out << "another error: " << error.what() << "\n";
        }
        // Listed by the child, as only it can see the file system. Sizes stand in for the 40 KiB
        // bodies, and the names contain no spaces, so the parent can read the pairs back with >>.
        for (const auto& [name, bytes] : filesBelow(destination)) out << name << " " << bytes.size() << "\n";
        // _exit runs no destructors and flushes no streams, so text still in the buffer would be
        // lost without this close.
        out.close();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 77 is the child's own code for a namespace or mount it was refused. Any other outcome goes
    // on to the checks, and a child killed by a signal has already failed at WIFEXITED.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace and file system of its own here (root only)";

    std::istringstream lines(TolvanTest::readFile(result));
    std::size_t whole = 0;
    std::string said;
    // When the child wrote "no error" or "another error", reading a number fails and leaves whole
    // at 0, so the check for more than 0 below ends the test. Otherwise ignore() skips the line
    // break, and the next line is the message.
    lines >> whole;
    lines.ignore();
    std::getline(lines, said);
    ASSERT_GT(whole, 0u) << said;
    ASSERT_LT(whole, flows.size()) << said;
    // Only the start of the file name is fixed, because which flow and which of its two files
    // meets the limit depends on how the file system counts its space.
    EXPECT_TRUE(said.starts_with("Cannot write the file \"" + destination.string() + "/f")) << said;
    const std::string holds = "\" holds " + std::to_string(whole) + " flows, each written whole.";
    EXPECT_TRUE(said.ends_with(": No space left on device. The export stopped there: the folder \"" +
                               destination.string() + holds))
        << said;
    Files listed;
    for (std::string name, size; lines >> name >> size;) listed[name] = size;
    Files expected;
    // Flows are written in order, so the whole ones are f0 up to f(whole - 1). As the maps must be
    // equal, a request.txt left behind by the flow that failed would show up as an extra entry.
    for (std::size_t i = 0; i < whole; ++i) {
        const std::string folder = "f" + std::to_string(i) + "/";
        expected[folder + "request.txt"] = std::to_string(TCPExporter::requestText(*flows[i]->request()).size());
        expected[folder + "response.txt"] = std::to_string(TCPExporter::responseText(*flows[i]->response()).size());
    }
    EXPECT_EQ(listed, expected);
}

TEST_F(PerFlowExport, NothingAtTheDestinationIsRemovedOrWrittenThrough) {
    // The destination is taken by a folder, export[1] by a link to a folder outside, and export[2]
    // by a file. Each kind counts as taken, so the export has to end up in export[3].
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "secret") << "keep";
    fs::create_directory(destination);
    std::ofstream(destination / "old") << "old";
    fs::create_directory_symlink(root / "outside", root / "export[1]");
    std::ofstream(root / "export[2]") << "a file";

    std::optional<fs::path> written;
    {
        const TolvanTest::Umask umask(027);
        written = exportWith(BodyExporter(settings), {{.url = "http://h/new", .responseBody = "new"}});
    }
    EXPECT_EQ(written, root / "export[3]");
    EXPECT_EQ(filesBelow(destination), (Files{{"old", "old"}}));
    EXPECT_EQ(filesBelow(root / "outside"), (Files{{"secret", "keep"}}));
    EXPECT_EQ(TolvanTest::readFile(root / "export[2]"), "a file");
    // No option is set in this test, so the h folder comes from the bundled default, which keeps
    // the URL structure for bodies.
    EXPECT_EQ(filesBelow(root / "export[3]"), (Files{{"h/new", "new"}}));
    // The user's new files: what the umask leaves, as for any new file of theirs.
    EXPECT_EQ(TolvanTest::permissionsOf(root / "export[3]" / "h" / "new"), 0640u);
    EXPECT_EQ(TolvanTest::permissionsOf(root / "export[3]" / "h"), 0750u);
    EXPECT_EQ(TolvanTest::permissionsOf(root / "export[3]"), 0750u);

    // Links planted inside the folder while it is written are neither followed nor replaced.
    PerFlowExportDestination folder(root / "race");
    // After this write the folder race exists, so the links below are planted in a folder that is
    // already in use.
    folder.writeFile({}, "first", std::vector<std::uint8_t>{'1'});
    fs::create_directory_symlink(root / "outside", root / "race" / "sub");
    fs::create_symlink(root / "outside" / "secret", root / "race" / "f");
    // A folder on the way that turns out to be a link is an error, whereas a link at the file's
    // own name, as in the next check, only counts as a taken name: the file goes to f[1], and the
    // path returned says so.
    EXPECT_THROW(folder.writeFile({"sub"}, "x", std::vector<std::uint8_t>{'x'}), std::system_error);
    EXPECT_EQ(folder.writeFile({}, "f", std::vector<std::uint8_t>{'f'}), root / "race" / "f[1]");
    EXPECT_EQ(filesBelow(root / "outside"), (Files{{"secret", "keep"}}));
    EXPECT_EQ(TolvanTest::readFile(root / "race" / "f[1]"), "f");

    // A target outside the folder the items were computed for is refused.
    EXPECT_THROW(PerFlowExporter::mergeAndWrite(folder, root / "outside" / "x",
                                                PerFlowExporter::FileSystemItem::file({'x'})),
                 std::system_error);
    // Here the target itself is in order, and the name inside the tree is what leads out. Names
    // are thus also checked while the tree is written, independently of the cleaning done when
    // they are made from URLs.
    EXPECT_THROW(PerFlowExporter::mergeAndWrite(folder, root / "race",
                                                PerFlowExporter::FileSystemItem::folder({{"..", PerFlowExporter::FileSystemItem::file({'x'})}})),
                 std::system_error);
    EXPECT_EQ(filesBelow(root / "outside"), (Files{{"secret", "keep"}}));
}

TEST_F(PerFlowExport, NamesFromURLsNeverLeaveTheDestination) {
    // Names are measured in bytes. Both long names come to 300 bytes, over the 255 checked below,
    // but the wide one has only 150 characters of two bytes each.
    const std::string longName(300, 'n');
    std::string longWide;
    while (longWide.size() < 300) longWide += "\xc3\xa9"; // "é" repeated
    const std::vector<FlowFixture> flows = {
        {.url = "http://../x", .responseBody = "host"},
        {.url = "http://./y", .responseBody = "dot host"},
        {.url = "http://h/%2e%2e/%2E%2E/etc/passwd", .responseBody = "decoded"},
        {.url = "http://h/../../z", .responseBody = "plain"},
        {.url = "http://h/a%00b/c%2Fd", .responseBody = "nul"},
        {.url = "http://h//x//y", .responseBody = "empty"},
        {.url = "http://h/" + longName + ".png", .responseBody = "long"},
        {.url = "http://h/" + longWide, .responseBody = "wide"},
    };
    for (bool structure : {true, false}) {
        SCOPED_TRACE(structure ? "with structure" : "flat");
        // Clears all of root and not just the destination, so that anything found beside it below
        // was put there by this round's export.
        fs::remove_all(root);
        fs::create_directories(root);
        settings->setValue(DefaultsKeys::bodyExportMaintainURLStructure, structure);
        exportWith(BodyExporter(settings), flows);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // The slash matters: without it, a sibling such as export[1] would also pass as lying
            // inside the destination.
            EXPECT_TRUE(entry.path() == destination || entry.path().string().starts_with(destination.string() + "/"))
                << entry.path();
            EXPECT_LE(entry.path().filename().string().size(), 255u);
        }
        const Files files = filesBelow(destination);
        // One file for each flow: none was dropped for its odd name, and none overwrote another.
        EXPECT_EQ(files.size(), flows.size());
        // The cut is taken from the stem so that the extension survives: four bytes go to .png,
        // and the whole name is exactly maximumNameLength long.
        const std::string cutLong = std::string(PerFlowExporter::maximumNameLength - 4, 'n') + ".png";
        // Cuts by bytes, so this expected name ends on a whole character only while
        // maximumNameLength is even; with an odd value it would end in half an é.
        std::string cutWide = longWide.substr(0, PerFlowExporter::maximumNameLength);
        if (structure) {
            // Segments made of dots become underscores, one for each dot, whether written plainly
            // or as %2e. The NUL in a%00b turns into an underscore too, a decoded %2F splits c and
            // d into folder and file, and empty segments vanish, so h//x//y gives h/x/y.
            EXPECT_EQ(files, (Files{{"__/x", "host"},
                                    {"_/y", "dot host"},
                                    {"h/__/__/etc/passwd", "decoded"},
                                    {"h/__/__/z", "plain"},
                                    {"h/a_b/c/d", "nul"},
                                    {"h/x/y", "empty"},
                                    {"h/" + cutLong, "long"},
                                    {"h/" + cutWide, "wide"}}));
        } else {
            // Flat names use the last segment after decoding, so c%2Fd gives d. Two flows end in
            // y, and the later one, from h//x//y, becomes y[1].
            EXPECT_EQ(files, (Files{{"x", "host"},
                                    {"y", "dot host"},
                                    {"passwd", "decoded"},
                                    {"z", "plain"},
                                    {"d", "nul"},
                                    {"y[1]", "empty"},
                                    {cutLong, "long"},
                                    {cutWide, "wide"}}));
        }
    }
}
