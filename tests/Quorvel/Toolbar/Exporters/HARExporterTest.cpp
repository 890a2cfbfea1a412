// The HAR exporter's options from the settings, a write that fails, and the memory an export of
// many large bodies takes in a memory group of its own.

#include "CoreTolvan/Util/AtomicFile.h"
#include "CoreTolvan/Util/Base64.h"
#include "CoreTolvan/Util/MemoryHeadroom.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Session/TolvanSession.h"
#include "Quorvel/Toolbar/Exporters/BodyExporter.h"
#include "Quorvel/Toolbar/Exporters/HARExporter.h"
#include "Quorvel/Toolbar/Exporters/TCPExporter.h"
#include "Quorvel/Toolbar/Exporters/TolvanSessionExporter.h"
#include "tests/Quorvel/CodeGenerators/CodeGeneratorTestSupport.h"
#include "tests/Support/MemoryGroup.h"
#include "tests/Support/TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <fstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorvel;
using Options = HTTPArchive::ExportOptions;

namespace {

std::vector<std::shared_ptr<Flow>> noFlows() { return {}; }

// Files written while it lives may not grow past `bytes`: writes beyond fail with EFBIG, even for root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

} // namespace

TEST(HARExporter, OptionsFollowTheSettingsAndAnEditedVersionReadsAsTheDefault) {
    QTemporaryDir home;
    auto settings = std::make_shared<Settings>(home.filePath(QStringLiteral("Tolvan.conf")));
    settings->registerBundledDefaults();
    HARExporter exporter(settings);
    EXPECT_TRUE(exporter.hasOptionView());

    EXPECT_EQ(exporter.currentOptions(), Options{Options::Version::v1_2(Options::BinaryOption::exclude)}) << "the defaults";
    settings->setValue(DefaultsKeys::harExportIncludingBinary, true);
    EXPECT_EQ(exporter.currentOptions(), Options{Options::Version::v1_2(Options::BinaryOption::include)});
    settings->setValue(DefaultsKeys::harExportVersion, 0);
    EXPECT_EQ(exporter.currentOptions(), Options{Options::Version::v1_1()}) << "1.1 writes no binary bodies";
    for (const QVariant& edited : {QVariant(7), QVariant(QStringLiteral("1.2")), QVariant(-1)}) {
        settings->setObject("harExportVersion", edited);
        EXPECT_EQ(exporter.currentOptions(), Options{Options::Version::v1_2(Options::BinaryOption::include)})
            << edited.toString().toStdString();
    }
}

// An export is the user's file: one it replaces keeps its mode, a new one gets what the umask
// leaves (they were made 0600).
TEST(HARExporter, WritesTheUsersFileAndAFailedWriteKeepsTheOldOne) {
    const TolvanTest::Umask umask(027);
    QTemporaryDir home;
    auto settings = std::make_shared<Settings>(home.filePath(QStringLiteral("Tolvan.conf")));
    settings->registerBundledDefaults();
    const std::filesystem::path file = home.filePath(QStringLiteral("kept.har")).toStdString();
    std::ofstream(file) << "old";
    {
        FileSizeLimit limit(16);
        EXPECT_THROW(HARExporter(settings).write(file, noFlows), std::system_error);
    }
    EXPECT_EQ(TolvanTest::readFile(file), "old");
    EXPECT_EQ(std::filesystem::directory_iterator(file.parent_path())->path().filename(), "kept.har")
        << "no temporary file is left behind";

    std::filesystem::permissions(file, std::filesystem::perms(0644));
    HARExporter(settings).write(file, noFlows);
    const auto har = nlohmann::json::parse(TolvanTest::readFile(file));
    EXPECT_EQ(har["log"]["entries"], nlohmann::json::array());
    EXPECT_EQ(har["log"]["version"], "1.2");
    EXPECT_EQ(TolvanTest::permissionsOf(file), 0644u) << "the replaced file's mode";

    const std::filesystem::path newFile = home.filePath(QStringLiteral("new.har")).toStdString();
    HARExporter(settings).write(newFile, noFlows);
    EXPECT_EQ(TolvanTest::permissionsOf(newFile), 0640u) << "what the umask leaves";
}

namespace {

constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;

// `count` flows of 2 MiB bodies of bytes no text encoding reads, each its own.
std::vector<std::shared_ptr<Flow>> largeBinaryFlows(int count) {
    std::vector<std::shared_ptr<Flow>> flows;
    std::uint64_t state = 88172645463325252ull;
    for (int i = 0; i < count; ++i) {
        std::string body(2 * MiB, '\0');
        for (char& c : body) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            c = static_cast<char>(0x80 | (state & 0x3f)); // lone continuation bytes: never UTF-8
        }
        auto flow = Flow::make(i + 1, CodeGeneratorTesting::request("http://h/" + std::to_string(i), "GET", {}, ""),
                               std::nullopt);
        flow->setResponse(CodeGeneratorTesting::response(200, "OK", {{"Content-Type", "application/octet-stream"}}, body));
        flows.push_back(std::move(flow));
    }
    return flows;
}

// How many times `text` occurs in the file, read in pieces.
std::size_t occurrences(const std::filesystem::path& file, const std::string& text) {
    std::ifstream in(file, std::ios::binary);
    std::string piece(1 << 20, '\0');
    std::string carried;
    std::size_t count = 0;
    while (in.read(piece.data(), std::streamsize(piece.size())) || in.gcount() > 0) {
        std::string window = carried + piece.substr(0, std::size_t(in.gcount()));
        for (auto at = window.find(text); at != std::string::npos; at = window.find(text, at + 1)) ++count;
        carried = window.substr(window.size() - std::min(window.size(), text.size() - 1));
    }
    return count;
}

} // namespace

// 150 flows of 2 MiB binary bodies (300 MiB) in a group of 512 MiB, written as HAR 1.2 with binary
// bodies (400 MiB of Base64): the export holds about one entry at a time, so the process lives,
// the file holds every flow, and what the export took is given back.
TEST(HARExporter, ManyLargeBodiesAreWrittenEntryByEntryWithinAMemoryGroup) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps freed blocks and shadow memory of its own, which no export gives back: "
                    "the build without one measures this";
#endif
    const TolvanTest::MemoryGroup group("tolvan-har-export");
    if (group.unavailable()) GTEST_SKIP() << *group.unavailable();
    ASSERT_TRUE(group.setLimit(512 * MiB));
    QTemporaryDir home;
    auto settings = std::make_shared<Settings>(home.filePath(QStringLiteral("Tolvan.conf")));
    settings->registerBundledDefaults();
    settings->setValue(DefaultsKeys::harExportIncludingBinary, true);
    const std::filesystem::path file = home.filePath(QStringLiteral("large.har")).toStdString();
    constexpr int count = 150;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::ofstream(group.processesFile()) << ::getpid() << std::flush;
        const auto flows = largeBinaryFlows(count);
        CoreTolvan::releaseFreedMemory();
        const std::uintmax_t before = CoreTolvan::residentBytes();
        try {
            HARExporter(settings).write(file, [&] { return flows; });
        } catch (const std::exception& error) {
            std::fprintf(stderr, "export failed: %s\n", error.what());
            ::_exit(1);
        }
        // The entries' memory goes back once the file is written.
        ::_exit(CoreTolvan::residentBytes() < before + 32 * MiB ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (the kernel's OOM killer sends 9)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the export failed; 2: it did not give its memory back";
    EXPECT_EQ(occurrences(file, R"("encoding":"base64")"), std::size_t(count));
    EXPECT_GT(std::filesystem::file_size(file), count * 2 * MiB * 4 / 3);
}

// Exports need memory for what they copy of a flow, not for its bodies, which go into the file a
// piece at a time. With 5 MiB available, the HAR, session and Downloaded Content exports write a
// flow of a 2 MiB body whole; Raw TCP Text, which copies its messages into a text, stops with a
// reason that names the flow and says what its folder holds; a session export stops before it
// copies WebSocket messages that would not fit, and the file is left as it was.
TEST(HARExporter, ExportsNeedMemoryForWhatTheyCopyNotForABody) {
    QTemporaryDir home;
    auto settings = std::make_shared<Settings>(home.filePath(QStringLiteral("Tolvan.conf")));
    settings->registerBundledDefaults();
    settings->setValue(DefaultsKeys::harExportIncludingBinary, true);
    settings->setValue(DefaultsKeys::bodyExportMaintainURLStructure, false);
    settings->setValue(DefaultsKeys::tcpExportMaintainURLStructure, false);
    auto flows = largeBinaryFlows(1);
    const auto& large = flows[0]->response()->body()->data();
    auto small = Flow::make(9, CodeGeneratorTesting::request("http://h/small", "GET", {}, ""), std::nullopt);
    small->setResponse(CodeGeneratorTesting::response(200, "OK", {{"Content-Type", "text/plain"}}, "ok"));
    flows.insert(flows.begin(), small);
    const FlowExporter::FlowsProvider provider = [&] { return flows; };
    FlowExporter::setMemoryReader([]() -> std::uintmax_t { return 5 * MiB; });
    const std::filesystem::path folder = home.path().toStdString();

    const auto har = folder / "large.har";
    HARExporter(settings).write(har, provider);
    const auto entries = nlohmann::json::parse(TolvanTest::readFile(har))["log"]["entries"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["response"]["content"]["text"], CoreTolvan::base64Encode(large));

    const auto session = folder / "large.tlvs";
    TolvanSessionExporter().write(session, provider);
    const auto saved = TolvanSession::initFromFile(session);
    ASSERT_EQ(saved.flows->size(), 2u);
    EXPECT_EQ(saved.flows->at(1).response->message.body->data, large);

    const auto bodies = folder / "bodies";
    BodyExporter(settings).writeItems(bodies, provider);
    EXPECT_EQ(TolvanTest::readFile(bodies / "0"), std::string(large.begin(), large.end()));

    const auto raw = folder / "raw";
    try {
        TCPExporter(settings).writeItems(raw, provider);
        ADD_FAILURE() << "no error";
    } catch (const ExportCutShortError& error) {
        EXPECT_EQ(std::string(error.what()), "There is not enough memory to export GET http://h/0: writing it needs "
                                             "about 8 MB of memory, and 5 MB are available. The export stopped there: "
                                             "the folder \"" + raw.string() + "\" holds 1 flow, written whole.");
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(raw / "small.txt"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(raw), {}), 1) << "the small flow's file alone";

    auto webSocket = FlowWebSocket::make();
    const auto payload = FlowWebSocket::Message::Content::binary(std::vector<std::uint8_t>(2 * MiB, 7));
    webSocket->appendMessage(std::make_shared<const FlowWebSocket::Message>(
        FlowWebSocket::Message{payload, FlowWebSocket::Sender::server, {}}));
    auto socket = Flow::make(10, CodeGeneratorTesting::request("ws://h/feed", "GET", {}, ""), std::nullopt);
    socket->setResponse(Flow::HttpResponse::make(101, {}, "Switching Protocols", "HTTP/1.1", webSocket));
    std::ofstream(session) << "old";
    try {
        TolvanSessionExporter().write(session, [&] { return std::vector<std::shared_ptr<Flow>>{small, socket}; });
        ADD_FAILURE() << "no error";
    } catch (const ExportMemoryError& error) {
        EXPECT_EQ(std::string(error.what()), "There is not enough memory to export GET ws://h/feed: writing it needs "
                                             "about 6 MB of memory, and 5 MB are available.");
    }
    EXPECT_EQ(TolvanTest::readFile(session), "old");
    FlowExporter::setMemoryReader(nullptr);
}
