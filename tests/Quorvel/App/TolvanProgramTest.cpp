// The built `tolvan` program, run as a user would: its own home folder, a status line on
// standard output, a request through its port, and SIGTERM to end it.

#include "Quorvel/App/SessionAutosave.h"
#include "Quorvel/App/Settings.h"
#include "Quorvel/Controllers/Sidebar/UserRule/Blocking/BlockingRule.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "Quorvel/Core/Predicate.h"
#include "Quorvel/Core/PredicateArchive.h"
#include "Quorvel/Session/JSONStream.h"
#include "Quorvel/Session/SessionJSONCoding.h"
#include "CoreTolvan/Proxy/WebSocketHandshake.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"
#include "CoreTolvan/Util/Base64.h"
#include "tests/Quorvel/Controllers/Sidebar/UserRule/RuleTestSupport.h"
#include "tests/Support/DroppingListener.h"
#include "tests/Support/MemoryGroup.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/PatternedBodies.h"
#include "tests/Support/ProcessDescriptors.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TestFiles.h"
#include "tests/Support/WebSocketRelayPeer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <QLockFile>
#include <QSysInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;

namespace {

const std::filesystem::path program = std::filesystem::path(TOLVAN_BINARY_DIR) / "tolvan";

// One run of the program with standard output on a pipe and standard error in "stderr.txt" in
// its home folder, without a display: it runs its window on the offscreen platform. Its runtime
// folder is "runtime" in the home folder.
class ProgramRun {
public:
    // `files`: arguments after the program's name, the files it is asked to open. `errors`: the
    // file in the home folder that takes standard error. `folder`: the working folder.
    // `runtimeFolder`: whether XDG_RUNTIME_DIR is set, as a desktop sets it, or left unset, as
    // cron, ssh or sudo leave it. `group`: a control group's process file, the program started in
    // that group (a shell moves itself there and then becomes the program). `limits`: a shell's
    // ulimit command that sets the program's limits, or any command to run before it. `launcher`:
    // words that start that shell, as `unshare -m` gives it mounts of its own. `display`: the X
    // display to show the window on, rather than the offscreen platform. `executable`: the
    // program to run. `ownProcessGroup`: the program leads a process group of its own; one the
    // test stops needs it, as the kernel hangs up on a group with a stopped member once nothing
    // outside it in the session is its parent (as when what started the tests goes first).
    ProgramRun(const QString& home, std::vector<std::string> files = {}, const std::string& errors = "stderr.txt",
               const std::string& folder = {}, bool runtimeFolder = true, const std::filesystem::path& group = {},
               const std::string& limits = {}, const std::vector<std::string>& launcher = {},
               const std::string& display = {}, const std::filesystem::path& executable = program,
               bool ownProcessGroup = false) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string runtime = home.toStdString() + "/runtime";
        ::mkdir(runtime.c_str(), 0700);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string errorsPath = home.toStdString() + "/" + errors;
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("DISPLAY=") ||
                entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("QT_QPA_PLATFORM="))
                continue;
            environment.push_back(entry);
        }
        environment.push_back("HOME=" + home.toStdString());
        environment.push_back("XDG_CONFIG_HOME=" + home.toStdString() + "/.config");
        environment.push_back("XDG_DATA_HOME=" + home.toStdString() + "/.local/share");
        if (runtimeFolder) environment.push_back("XDG_RUNTIME_DIR=" + runtime);
        if (!display.empty()) environment.push_back("DISPLAY=" + display);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string path = executable.string();
        std::vector<std::string> words = launcher;
        if (!group.empty() || !limits.empty()) {
            const std::string script = std::string(group.empty() ? "" : "echo $$ > \"$0\" && ") +
                                       (limits.empty() ? "" : limits + " && ") + "exec \"$@\"";
            words.insert(words.end(), {"/bin/sh", "-c", script, group.empty() ? std::string("sh") : group.string()});
        }
        words.push_back(path);
        words.insert(words.end(), files.begin(), files.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownProcessGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        output_ = fds[0];
    }

    ~ProgramRun() {
        if (pid_ > 0) {
            // A test that failed midway still leaves no process behind.
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of standard output, or nothing when none comes within the timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = TolvanTest::eventTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit status, or nothing when the program has not ended within the timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = TolvanTest::eventTimeout) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0) return std::nullopt;
        pollfd p{pidfd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        ::close(pidfd);
        if (ready <= 0) return std::nullopt;
        int status = 0;
        rusage usage {};
        if (::wait4(pid_, &status, 0, &usage) != pid_) return std::nullopt;
        const auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
        processorTime_ = micros(usage.ru_utime) + micros(usage.ru_stime);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The processor time the program took in all, once it has ended.
    std::chrono::microseconds processorTime() const { return processorTime_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::chrono::microseconds processorTime_{0};
};

// The processor time a running process has taken so far.
std::chrono::microseconds processorTimeOf(pid_t pid) {
    const std::string stat = TolvanTest::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the name, which may hold spaces, in brackets: utime and stime are the 12th
    // and 13th of them.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) ticks += std::stoull(field);
    }
    return std::chrono::microseconds(ticks * 1'000'000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

void setListenPort(const QTemporaryDir& home, std::int64_t port) {
    Quorvel::Settings settings(home.filePath(QStringLiteral(".config/Tolvan/Tolvan.conf")));
    settings.setValue(Quorvel::DefaultsKeys::proxyListenPort, port);
}

void setAutosave(const QTemporaryDir& home, Quorvel::AutosaveSession value) {
    Quorvel::Settings settings(home.filePath(QStringLiteral(".config/Tolvan/Tolvan.conf")));
    settings.setValue(Quorvel::DefaultsKeys::autosaveSession, value);
}

std::filesystem::path dataFolder(const QTemporaryDir& home) {
    return home.filePath(QStringLiteral(".local/share/Tolvan")).toStdString();
}

std::filesystem::path sessionFile(const QTemporaryDir& home) {
    return dataFolder(home) / "session.tlvs";
}

// A home for a run whose saved session holds one scripting rule over every flow.
void prepareScriptingHome(const QTemporaryDir& home, const std::string& name, const std::string& code,
                          Quorvel::AutosaveSession autosave = Quorvel::AutosaveSession::never) {
    setListenPort(home, 0);
    setAutosave(home, autosave);
    std::filesystem::create_directories(dataFolder(home));
    Quorvel::TolvanSession saved;
    saved.rules = std::vector<Quorvel::TolvanSession::Rule>{
        {name, true, Quorvel::UserFlowRuleFilter::all(), {},
         Quorvel::TypedUserFlowRuleContent::scripting(Quorvel::ScriptingRule::Content::compile(code))}};
    saved.writeToFile(sessionFile(home));
}

// Writes a session of one saved flow, id 7 of "http://saved.test/"; answers the file's bytes.
std::string writeOneFlowSession(const QTemporaryDir& home) {
    std::filesystem::create_directories(dataFolder(home));
    const std::string saved = R"({"version":"1.0","flows":[{"id":7,"request":{"method":"GET","path":"http://saved.test/",)"
                              R"("message":{"httpVersion":"HTTP/1.1","headers":[]}}}]})";
    std::ofstream(sessionFile(home)) << saved;
    return saved;
}

// The port from the program's first line; 0 when it did not start listening within the timeout.
int listeningPort(ProgramRun& run, std::chrono::milliseconds timeout = TolvanTest::eventTimeout) {
    const auto status = run.readLine(timeout);
    const std::string prefix = "Proxy listening on port ";
    if (!status || !status->starts_with(prefix)) {
        ADD_FAILURE() << "no listening line: " << status.value_or("(nothing)");
        return 0;
    }
    return std::stoi(status->substr(prefix.size()));
}

long requestThrough(int port, const TolvanTest::OriginServer& origin, const std::string& path) {
    TolvanTest::CurlRequest request;
    request.url = origin.url(path);
    request.proxy = "http://127.0.0.1:" + std::to_string(port);
    return TolvanTest::performCurl(request).status;
}

// The paths of the saved flows, in order, with their ids.
std::vector<std::pair<std::int64_t, std::string>> savedFlows(const Quorvel::TolvanSession& session) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& flow : session.flows.value_or(std::vector<Quorvel::TolvanSession::Flow>{})) {
        out.emplace_back(flow.id.value_or(-1), flow.request.path);
    }
    return out;
}

// Whether the file comes to hold `text` within the timeout.
bool waitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::milliseconds timeout = TolvanTest::eventTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (TolvanTest::readFile(file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Whether `done` comes to hold within the timeout.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The files in the folder whose names start so, in the order of their names.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder, const std::string& start) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(start)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// What a run wrote on standard error into `file`, without its note that it has no display.
std::string saidBesidesTheDisplayNote(const std::filesystem::path& file) {
    std::string said = TolvanTest::readFile(file);
    if (said.starts_with("tolvan: no display")) said.erase(0, said.find('\n') + 1);
    return said;
}

// Whether the program comes to have the file open within the timeout.
bool waitUntilOpen(const ProgramRun& run, const std::filesystem::path& file,
                   std::chrono::milliseconds timeout = TolvanTest::eventTimeout) {
    const std::filesystem::path fds = "/proc/" + std::to_string(run.pid()) + "/fd";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
            if (std::filesystem::read_symlink(entry.path(), error) == file) return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The identity of a file and a digest of its bytes: equal when it is the same file, unchanged.
std::string fileFingerprint(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return "(none)";
    std::ifstream in(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    std::size_t digest = 0;
    while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0) {
        digest = digest * 31 + std::hash<std::string_view>()(std::string_view(chunk.data(), std::size_t(in.gcount())));
    }
    return std::to_string(status.st_ino) + " " + std::to_string(status.st_size) + " " +
           std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(digest);
}

} // namespace

TEST(TolvanProgram, RecordsThroughItsPortAndStopsCleanlyOnSIGTERM) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    ProgramRun run(home.path());
    ASSERT_TRUE(run.started());

    const auto status = run.readLine();
    ASSERT_TRUE(status.has_value());
    const std::string prefix = "Proxy listening on port ";
    ASSERT_TRUE(status->starts_with(prefix)) << *status;
    const int port = std::stoi(status->substr(prefix.size()));
    ASSERT_GT(port, 0);

    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) {
        return TolvanTest::Reply::fixed(200, "through tolvan");
    });
    TolvanTest::CurlRequest request;
    request.url = origin.url("/hello");
    request.proxy = "http://127.0.0.1:" + std::to_string(port);
    const auto result = TolvanTest::performCurl(request);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "through tolvan");

    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 1 flow recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
    // The first launch made the root authority and the data folder.
    EXPECT_TRUE(std::filesystem::exists(home.filePath(QStringLiteral(".mitmproxy/Tolvan CA-ca.pem")).toStdString()));
    EXPECT_TRUE(std::filesystem::is_directory(home.filePath(QStringLiteral(".local/share/Tolvan")).toStdString()));
}

TEST(TolvanProgram, ReportsAPortInUseAndKeepsRunningUntilAsked) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    TolvanTest::OriginServer holder([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, ""); });
    QTemporaryDir home;
    setListenPort(home, holder.port());
    ProgramRun run(home.path());
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy failed to start: " +
                                                         std::make_error_code(std::errc::address_in_use).message()));
    // The window shows the failure; the application goes on until it is asked to quit.
    EXPECT_EQ(run.waitForExit(500ms), std::nullopt);
    run.signal(SIGINT);
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 0 flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
    const std::string errors = TolvanTest::readFile(home.filePath(QStringLiteral("stderr.txt")).toStdString());
    EXPECT_NE(errors.find("offscreen platform"), std::string::npos) << "without a display it says how it runs: " << errors;
}

TEST(TolvanProgram, KeepsTheFlowsAcrossARestartUnlessToldNever) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
    struct Case {
        const char* what;
        Quorvel::AutosaveSession setting;
        int signal;
        bool kept;
    } cases[] = {
        {"always, SIGTERM", Quorvel::AutosaveSession::always, SIGTERM, true},
        {"ask with no one to ask, SIGINT", Quorvel::AutosaveSession::ask, SIGINT, true},
        {"always, SIGHUP (its terminal closed)", Quorvel::AutosaveSession::always, SIGHUP, true},
        {"never", Quorvel::AutosaveSession::never, SIGTERM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir home;
        setListenPort(home, 0);
        setAutosave(home, c.setting);
        {
            ProgramRun run(home.path());
            const int port = listeningPort(run);
            ASSERT_GT(port, 0);
            EXPECT_EQ(requestThrough(port, origin, "/first"), 200);
            run.signal(c.signal);
            EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 1 flow recorded"));
            EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
        }
        struct stat file {};
        ASSERT_EQ(::stat(sessionFile(home).c_str(), &file), 0) << "the session is written at every quit";
        EXPECT_EQ(file.st_mode & 0777, 0600u);
        struct stat folder {};
        ASSERT_EQ(::stat(dataFolder(home).c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        const auto first = Quorvel::TolvanSession::initFromFile(sessionFile(home));
        if (!c.kept) {
            EXPECT_FALSE(first.flows.has_value());
            continue;
        }
        EXPECT_EQ(savedFlows(first), (std::vector<std::pair<std::int64_t, std::string>>{{1, origin.url("/first")}}));

        // The next run brings the flow back first, and new traffic follows it.
        ProgramRun run(home.path());
        const int port = listeningPort(run);
        ASSERT_GT(port, 0);
        EXPECT_EQ(requestThrough(port, origin, "/second"), 200);
        run.signal(c.signal);
        EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 2 flows recorded"));
        EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
        const auto second = Quorvel::TolvanSession::initFromFile(sessionFile(home));
        EXPECT_EQ(savedFlows(second), (std::vector<std::pair<std::int64_t, std::string>>{{1, origin.url("/first")},
                                                                                          {2, origin.url("/second")}}));
    }
}

// A start under nohup keeps running when its terminal closes; a SIGTERM still ends it as usual.
TEST(TolvanProgram, AHangupIgnoredAtTheStartStaysIgnored) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, {}, "trap '' HUP");
    ASSERT_GT(listeningPort(run), 0);
    run.signal(SIGHUP);
    EXPECT_EQ(run.waitForExit(1s), std::nullopt);
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 0 flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
}

TEST(TolvanProgram, MovesACorruptSessionAsideAndStartsEmpty) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    std::filesystem::create_directories(dataFolder(home));
    const std::string corrupt = R"({"flows":[{"request":{"method":"GET"}}]})";
    std::ofstream(sessionFile(home)) << corrupt;

    ProgramRun run(home.path());
    ASSERT_GT(listeningPort(run), 0);
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 0 flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));

    const std::string errors = TolvanTest::readFile(home.filePath(QStringLiteral("stderr.txt")).toStdString());
    EXPECT_NE(errors.find("cannot be decoded"), std::string::npos) << errors;
    EXPECT_NE(errors.find("flows[0].request"), std::string::npos) << "the error names where: " << errors;
    const auto aside = filesIn(dataFolder(home), "session (unreadable ");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].extension(), ".tlvs");
    EXPECT_EQ(TolvanTest::readFile(aside[0]), corrupt) << "kept as it was";
    EXPECT_NO_THROW(Quorvel::TolvanSession::initFromFile(sessionFile(home))) << "a fresh session was written at quit";
}

TEST(TolvanProgram, ASaveThatCannotBeWrittenLeavesTheOldFileWholeAndFails) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    const std::string saved = writeOneFlowSession(home);
    TolvanTest::ReadOnlyFolder readOnly(dataFolder(home));
    if (!readOnly.locked()) GTEST_SKIP() << "this file system cannot make a folder read-only";

    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
    ProgramRun run(home.path());
    const int port = listeningPort(run);
    ASSERT_GT(port, 0);
    EXPECT_EQ(requestThrough(port, origin, "/new"), 200);
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 2 flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(1));
    EXPECT_EQ(TolvanTest::readFile(sessionFile(home)), saved);
    const std::string errors = TolvanTest::readFile(home.filePath(QStringLiteral("stderr.txt")).toStdString());
    EXPECT_NE(errors.find("The session could not be saved"), std::string::npos) << errors;
}

// A browser's HAR file named on the command line joins the restored flows, and the next quit keeps
// it with the rest; a file that cannot be opened is reported and the others still come in.
TEST(TolvanProgram, ImportsTheFilesNamedOnItsCommandLineAfterTheRestoredFlows) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    writeOneFlowSession(home);
    // As a browser writes it: pages, fractions of a second, members of its own, timings beyond ours.
    const std::string capture = R"({"log":{"version":"1.2","creator":{"name":"WebInspector","version":"537.36"},
      "pages":[{"startedDateTime":"2024-05-06T07:08:09.123Z","id":"page_1","title":"t","pageTimings":{"onLoad":12.5}}],
      "entries":[
        {"_initiator":{"type":"other"},"_priority":"VeryHigh","pageref":"page_1","cache":{},"connection":"443",
         "startedDateTime":"2024-05-06T07:08:09.123Z","time":52.25,"serverIPAddress":"192.0.2.1",
         "request":{"method":"GET","url":"https://example.test/","httpVersion":"http/2.0","headersSize":-1,"bodySize":0,
           "headers":[{"name":":authority","value":"example.test"},{"name":"accept","value":"text/html"}],
           "queryString":[],"cookies":[{"name":"c","value":"1","path":"/","domain":"example.test",
             "expires":"2025-05-06T07:08:09.999Z","httpOnly":false,"secure":true}]},
         "response":{"status":200,"statusText":"","httpVersion":"http/2.0","headers":[{"name":"content-type","value":"text/html; charset=utf-8"}],
           "cookies":[],"content":{"size":11,"mimeType":"text/html","compression":0,"text":"<p>\u00e9t\u00e9</p>"},
           "redirectURL":"","headersSize":-1,"bodySize":-1,"_transferSize":300,"_error":null},
         "timings":{"blocked":1.5,"dns":-1,"ssl":-1,"connect":-1,"send":0.25,"wait":50,"receive":0.5,"_blocked_queueing":1}},
        {"startedDateTime":"2024-05-06T07:08:10.5+02:00","time":0,"request":{"method":"post","url":"https://example.test/api",
           "httpVersion":"HTTP/1.1","headers":[],"postData":{"mimeType":"application/json","text":"{\"a\":1}"}},
         "response":{"status":0,"httpVersion":"","statusText":"","headers":[],"cookies":[],"content":{"size":0,"mimeType":"x-unknown"},
           "redirectURL":"","headersSize":-1,"bodySize":-1,"_error":"net::ERR_FAILED"},
         "timings":{"send":0,"wait":0,"receive":0}}]}})";
    const std::filesystem::path folder = home.path().toStdString();
    std::ofstream(folder / "capture.har") << capture;
    std::ofstream(folder / "broken.har") << "{";

    {
        ProgramRun run(home.path(), {(folder / "broken.har").string(), (folder / "capture.har").string(),
                                     (folder / "notes.txt").string()});
        ASSERT_GT(listeningPort(run), 0);
        run.signal(SIGTERM);
        EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 3 flows recorded"));
        EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
    }
    const std::string errors = TolvanTest::readFile(folder / "stderr.txt");
    EXPECT_NE(errors.find("broken.har: The given data was not valid JSON."), std::string::npos) << errors;
    EXPECT_NE(errors.find("notes.txt: Not a HAR file (.har) or a session file (.tlvs)"), std::string::npos) << errors;

    const auto saved = Quorvel::TolvanSession::initFromFile(sessionFile(home));
    EXPECT_EQ(savedFlows(saved), (std::vector<std::pair<std::int64_t, std::string>>{
                                     {1, "http://saved.test/"}, {2, "https://example.test/"}, {3, "https://example.test/api"}}));
    const auto& flows = *saved.flows;
    EXPECT_EQ(flows[0].originFileName, std::nullopt);
    EXPECT_EQ(flows[1].originFileName, (folder / "capture.har").string());
    EXPECT_EQ(flows[1].request.message.httpVersion, "HTTP/2.0");
    ASSERT_TRUE(flows[1].response);
    EXPECT_EQ(flows[1].response->reason, "OK");
    EXPECT_EQ(flows[1].response->message.body->data,
              (std::vector<std::uint8_t>{'<', 'p', '>', 0xc3, 0xa9, 't', 0xc3, 0xa9, '<', '/', 'p', '>'}))
        << "UTF-8, as its Content-Type field says: the content's MIME type names no charset";
    const auto started = std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + std::chrono::hours{7} +
                         std::chrono::minutes{8} + std::chrono::milliseconds{9123};
    ASSERT_TRUE(flows[1].request.startDate);
    EXPECT_LT(std::chrono::abs(*flows[1].request.startDate - started), std::chrono::milliseconds{1}) << "the fraction is kept";
    EXPECT_EQ(flows[2].request.method, "POST");
    EXPECT_FALSE(flows[2].response);
    EXPECT_EQ(flows[2].error, "net::ERR_FAILED") << "why the browser had no answer, as it wrote it";
}

TEST(TolvanProgram, ASavedBlockingRuleActsFromTheFirstRequestAndKeepsItsFlows) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    std::filesystem::create_directories(dataFolder(home));
    Quorvel::TolvanSession saved;
    Quorvel::TolvanSession::Flow flow;
    flow.id = 7;
    flow.request.method = "GET";
    flow.request.path = "http://saved.test/";
    flow.request.message.httpVersion = "HTTP/1.1";
    saved.flows = std::vector<Quorvel::TolvanSession::Flow>{flow};
    // It had acted on flow 7, and on flow 99, which was not kept.
    saved.rules = std::vector<Quorvel::TolvanSession::Rule>{
        {"Block", true, Quorvel::UserFlowRuleFilter::all(), {7, 99},
         Quorvel::TypedUserFlowRuleContent::blocking(
             Quorvel::BlockingRule::Content(Quorvel::BlockingRule::Content::BlockingBehaviour::status403))}};
    saved.writeToFile(sessionFile(home));

    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
    ProgramRun run(home.path());
    const int port = listeningPort(run);
    ASSERT_GT(port, 0);
    EXPECT_EQ(requestThrough(port, origin, "/blocked"), 403) << "the first request meets the saved rule";
    EXPECT_TRUE(origin.requests().empty());
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 2 flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));

    const auto written = Quorvel::TolvanSession::initFromFile(sessionFile(home), Quorvel::TolvanSession::Purpose::restore);
    ASSERT_TRUE(written.rules && written.rules->size() == 1);
    EXPECT_EQ(written.rules->front().flowIds, (std::set<std::int64_t>{1, 2})) << "7 renumbered, 99 dropped, the new flow added";
    EXPECT_EQ(savedFlows(written), (std::vector<std::pair<std::int64_t, std::string>>{{1, "http://saved.test/"},
                                                                                      {2, origin.url("/blocked")}}));
}

// SIGTERM while a saved script runs on, in each shape a runaway takes (a loop in the call, in a
// promise job, after await, an endless chain of promise jobs or of awaits, one of thenables or of
// awaits the call left running, a loop in a bridge argument's conversion): the program ends at
// once rather than at the script's time limit, the client's connection closes, and the flow is
// saved as cancelled, without a trace of the call the quit cut short. The chains left running
// used to make the program deaf to SIGTERM.
TEST(TolvanProgram, ASIGTERMDuringARunawayScriptEndsItAndSavesTheFlowAsCancelled) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    const std::vector<std::pair<const char*, std::string>> runaways = {
        {"a loop", "while (true) {}"},
        {"a loop in a promise job", "Promise.resolve().then(function () { while (true) {} });"},
        {"a loop after await", "await null; while (true) {}"},
        {"a chain of promise jobs", "(function loop() { Promise.resolve().then(loop); })();"},
        {"a chain of awaits", "while (true) await null;"},
        {"a chain of thenables left running",
         "var t = function () { return { then: function (r) { r(t()); } }; }; Promise.resolve(t());"},
        {"a chain of awaits left running", "(async function () { for (;;) await 0; })();"},
        {"a loop in a logged object's toString", "flow.log({ toString: function () { while (true) {} } });"},
    };
    for (const auto& [what, runaway] : runaways) {
        SCOPED_TRACE(what);
        QTemporaryDir home;
        setListenPort(home, 0);
        setAutosave(home, Quorvel::AutosaveSession::always);
        std::filesystem::create_directories(dataFolder(home));
        Quorvel::TolvanSession saved;
        saved.rules = std::vector<Quorvel::TolvanSession::Rule>{
            {"Spin", true, Quorvel::UserFlowRuleFilter::all(), {},
             Quorvel::TypedUserFlowRuleContent::scripting(Quorvel::ScriptingRule::Content::compile(
                 "async function onRequest(flow) {\n"
                 "  if (String(flow.request.url).indexOf('loop') >= 0) { _debugPrint('looping'); " + runaway + " }\n"
                 "}"))}};
        saved.writeToFile(sessionFile(home));

        TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
        ProgramRun run(home.path());
        const int port = listeningPort(run);
        ASSERT_GT(port, 0);
        TolvanTest::CurlRequest request;
        request.url = origin.url("/loop/1");
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        auto pending = std::async(std::launch::async, [&] { return TolvanTest::performCurl(request); });
        ASSERT_EQ(run.readLine(), std::optional<std::string>("looping"));
        // Past the call itself, into what it queued.
        std::this_thread::sleep_for(200ms);
        run.signal(SIGTERM);
        EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 1 flow recorded"));
        EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
        const auto result = pending.get();
        EXPECT_NE(result.code, 0) << "the connection closes without an answer";
        EXPECT_TRUE(origin.requests().empty());

        const auto written = Quorvel::TolvanSession::initFromFile(sessionFile(home), Quorvel::TolvanSession::Purpose::restore);
        ASSERT_TRUE(written.flows && written.flows->size() == 1);
        const auto& flow = written.flows->front();
        EXPECT_EQ(flow.request.path, origin.url("/loop/1"));
        EXPECT_EQ(flow.error, std::optional<std::string>("Canceled because the user closed the proxy."));
        EXPECT_FALSE(flow.response);
        EXPECT_TRUE(flow.logs.empty());
    }
}

// A saved rule whose top level never ends, in each shape: the start is bounded as a call is. The
// program listens, the rule's first call answers with the stop and the next is served; the session
// saved at SIGTERM keeps the rule, and the next start, with the same rule, is not set aside. The
// chains used to keep the program from ever listening, and the third start set the session aside.
// A top level stuck in a regular expression's match, which no look at the bounds reaches, is left
// to its thread a grace past the bound, and the rule's first call reports it as it reports a top
// level that throws: the program, which never listened, starts and ends as ever. Its functions
// were never found, and the rule did not act, silently.
TEST(TolvanProgram, ARuleWhoseTopLevelNeverEndsFailsAndTheProgramStarts) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    struct TopLevel {
        const char* what;
        std::string code;
        long firstStatus;
    };
    const std::vector<TopLevel> topLevels = {
        {"a chain of thenables", "var t = function () { return { then: function (r) { r(t()); } }; }; Promise.resolve(t());", 500},
        {"a chain of awaits", "(async function () { for (;;) await 0; })();", 500},
        {"a stuck match", "/a*a*a*a*a*a*b/.test('a'.repeat(300));", 500},
    };
    for (const auto& [what, topLevel, firstStatus] : topLevels) {
        SCOPED_TRACE(what);
        QTemporaryDir home;
        setListenPort(home, 0);
        setAutosave(home, Quorvel::AutosaveSession::always);
        std::filesystem::create_directories(dataFolder(home));
        // Written as it is read, without a compile here: that of the stuck match would never end.
        const nlohmann::json rule = {{"name", "Never done"},
                                     {"isEnabled", true},
                                     {"filter", {{"type", "all"}}},
                                     {"flowIds", nlohmann::json::array()},
                                     {"ruleContent",
                                      {{"type", "scripting"}, {"content", {{"code", "function onRequest(flow) {}\n" + topLevel}}}}}};
        std::ofstream(sessionFile(home)) << nlohmann::json{{"version", "1.0"}, {"rules", nlohmann::json::array({rule})}}.dump();

        TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            ProgramRun run(home.path());
            const int port = listeningPort(run);
            ASSERT_GT(port, 0);
            TolvanTest::CurlRequest request;
            request.url = origin.url("/first");
            request.proxy = "http://127.0.0.1:" + std::to_string(port);
            const auto first = TolvanTest::performCurl(request);
            EXPECT_EQ(first.status, firstStatus) << first.error;
            if (firstStatus == 500) {
                EXPECT_EQ(first.body, "[Tolvan Scripting Rule Error] JavaScript execution terminated.");
            }
            EXPECT_EQ(requestThrough(port, origin, "/next"), 200);
            run.signal(SIGTERM);
            EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; " + std::to_string(2 * start) +
                                                                    " flows recorded"));
            EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
            EXPECT_TRUE(filesIn(dataFolder(home), "session (").empty()) << "the session was set aside";
            const auto written =
                Quorvel::TolvanSession::initFromFile(sessionFile(home), Quorvel::TolvanSession::Purpose::restore);
            ASSERT_TRUE(written.rules && written.rules->size() == 1);
        }
    }
}

// A regular expression's match that backtracks practically forever, which no look at the script's
// bounds reaches: its flow is answered as a stopped call a grace past the time bound, the rule's
// next call is served in a fresh context, and meanwhile a request the rule does not take and a
// CONNECT pass at once. The match held the proxy queue, and every connection with it, until the
// quit; the thread left to it does not hold the quit either.
TEST(TolvanProgram, AStuckMatchIsAnsweredAsStoppedAndHoldsNoOtherTraffic) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    std::filesystem::create_directories(dataFolder(home));
    Quorvel::TolvanSession saved;
    saved.rules = std::vector<Quorvel::TolvanSession::Rule>{
        {"Stuck", true,
         RuleTesting::condition("request.url.path", Quorvel::Predicate::OperatorType::beginsWith,
                                Quorvel::PredicateValue::text("/script")),
         {},
         Quorvel::TypedUserFlowRuleContent::scripting(Quorvel::ScriptingRule::Content::compile(
             "function onRequest(flow) {\n"
             "  if (String(flow.request.url).indexOf('stuck') >= 0) {\n"
             "    _debugPrint('matching'); /a*a*a*a*a*a*b/.test('a'.repeat(300));\n"
             "  }\n"
             "  flow.request.headers.set('X-Seen', 'yes');\n"
             "}"))}};
    saved.writeToFile(sessionFile(home));
    auto answer = [](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, "origin " + request.target + " " + request.header("X-Seen").value_or("unseen"));
    };
    TolvanTest::OriginServer plain(answer);
    TolvanTest::OriginServer secure(answer, true);
    {
        Quorvel::Settings settings(home.filePath(QStringLiteral(".config/Tolvan/Tolvan.conf")));
        settings.setValue(Quorvel::DefaultsKeys::proxyVerifyUpstreamCert, false); // the origin's is self-signed
    }
    ProgramRun run(home.path());
    const int port = listeningPort(run, 60s); // the first start makes the root authority
    ASSERT_GT(port, 0);
    auto through = [port](std::string url) {
        TolvanTest::CurlRequest request;
        request.url = std::move(url);
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        request.timeoutSeconds = 60;
        return request;
    };

    auto stuck = std::async(std::launch::async, [&] { return TolvanTest::performCurl(through(plain.url("/script/stuck"))); });
    ASSERT_EQ(run.readLine(60s), std::optional<std::string>("matching"));
    auto tunnelled = through(secure.url("/other/secure"));
    tunnelled.tunnel = true;
    tunnelled.insecure = true;
    for (const auto& [request, expected] : {std::pair{through(plain.url("/other/plain")), "origin /other/plain unseen"},
                                            std::pair{tunnelled, "origin /other/secure unseen"}}) {
        SCOPED_TRACE(request.url);
        const auto result = TolvanTest::performCurl(request);
        EXPECT_EQ(result.status, 200) << result.error;
        EXPECT_EQ(result.body, expected);
        EXPECT_NE(stuck.wait_for(0ms), std::future_status::ready) << "it waited for the stuck call";
    }
    const auto stopped = stuck.get();
    EXPECT_EQ(stopped.status, 500) << stopped.error;
    EXPECT_EQ(stopped.body, "[Tolvan Scripting Rule Error] JavaScript execution terminated.");
    const auto next = TolvanTest::performCurl(through(plain.url("/script/next")));
    EXPECT_EQ(next.status, 200) << next.error;
    EXPECT_EQ(next.body, "origin /script/next yes");
    run.signal(SIGTERM);
    const auto stoppedLine = run.readLine(60s);
    EXPECT_TRUE(stoppedLine && stoppedLine->starts_with("Proxy stopped; ")) << stoppedLine.value_or("(nothing)");
    EXPECT_EQ(run.waitForExit(60s), std::optional<int>(0));
}

// Clients that give up on an endless event stream while a scripting rule waits for the whole
// answer (`curl -m`, a page reloaded), plain and inside intercepted tunnels: each is let go at
// once with its transfer to the origin, none is left in CLOSE-WAIT, and each flow says the client
// left, as saved at quit.
TEST(TolvanProgram, ClientsThatGiveUpOnAnAnswerARuleWaitsForAreLetGoWithTheirTransfers) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    prepareScriptingHome(home, "Seen", "function onResponse(flow) { flow.response.headers.set('X-Seen', 'yes'); }",
                         Quorvel::AutosaveSession::always);
    Quorvel::Settings(home.filePath(QStringLiteral(".config/Tolvan/Tolvan.conf")))
        .setValue(Quorvel::DefaultsKeys::proxyVerifyUpstreamCert, false); // the origin's is self-signed
    TolvanTest::Reply events;
    events.steps.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"});
    for (int i = 0; i < 600; ++i) events.steps.push_back({"d\r\ndata: tick\n\n\r\n", 100ms});
    events.end = TolvanTest::Reply::End::hold;
    TolvanTest::OriginServer plain([&](const TolvanTest::ReceivedRequest&) { return events; });
    TolvanTest::OriginServer secure([&](const TolvanTest::ReceivedRequest&) { return events; }, true);
    ProgramRun run(home.path());
    const int port = listeningPort(run, 60s); // the first start makes the root authority
    ASSERT_GT(port, 0);

    constexpr int each = 3;
    std::vector<TolvanTest::CurlRequest> requests;
    for (int i = 0; i < 2 * each; ++i) {
        TolvanTest::CurlRequest request;
        const bool tls = i >= each;
        request.url = (tls ? secure : plain).url("/events/" + std::to_string(i));
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        request.tunnel = tls;
        request.insecure = tls;
        request.timeoutSeconds = 2;
        requests.push_back(std::move(request));
    }
    for (const auto& result : TolvanTest::performCurlAtOnce(requests, requests.size())) {
        EXPECT_EQ(result.code, CURLE_OPERATION_TIMEDOUT) << result.error;
    }
    EXPECT_TRUE(eventually([&] { return plain.openConnectionCount() == 0 && secure.openConnectionCount() == 0; }, 10s))
        << plain.openConnectionCount() + secure.openConnectionCount() << " transfers went on for nobody";
    EXPECT_TRUE(eventually([&] { return TolvanTest::closeWaitCount(run.pid()) == 0; }, 10s))
        << TolvanTest::closeWaitCount(run.pid()) << " clients held in CLOSE-WAIT";

    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(60s), std::optional<std::string>("Proxy stopped; 6 flows recorded"));
    EXPECT_EQ(run.waitForExit(60s), std::optional<int>(0));
    const auto saved = nlohmann::json::parse(TolvanTest::readFile(sessionFile(home)));
    ASSERT_EQ(saved["flows"].size(), requests.size());
    for (const auto& flow : saved["flows"]) {
        EXPECT_EQ(flow.value("error", std::string("(none)")),
                  "The client closed the connection before it received the whole response.")
            << flow["request"]["path"];
    }
}

// Opening a file from the desktop while Tolvan runs: the second start hands the file to the first,
// says what became of each file and leaves, the first goes on serving, shows the file's flows and
// keeps them at quit. Only the first writes the session.
TEST(TolvanProgram, ASecondStartHandsItsFilesToTheRunningProgram) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    const std::filesystem::path folder = home.path().toStdString();
    TolvanTest::writeFile(folder / "capture.har", TolvanTest::oneExchangeHar("https://example.test/from-har"));
    std::ofstream(folder / "broken.har") << "{";

    ProgramRun first(home.path(), {}, "first.txt");
    const int port = listeningPort(first);
    ASSERT_GT(port, 0);
    EXPECT_EQ(requestThrough(port, origin, "/before"), 200);

    // As the desktop runs it: names relative to its own working folder.
    ProgramRun second(home.path(), {"capture.har", "broken.har"}, "second.txt", folder.string());
    EXPECT_EQ(second.waitForExit(), std::optional<int>(1)) << "not every file was opened";
    EXPECT_EQ(second.readLine(100ms), std::nullopt) << "no proxy of its own";
    // Its own terminal hears what became of each file.
    EXPECT_EQ(saidBesidesTheDisplayNote(folder / "second.txt"),
              "tolvan: " + (folder / "capture.har").string() + " was opened in the Tolvan that is running.\n" +
                  "tolvan: " + (folder / "broken.har").string() +
                  " could not be opened: The given data was not valid JSON.\n");
    // Each file that cannot be opened is the first's to report.
    EXPECT_TRUE(waitForText(folder / "first.txt", (folder / "broken.har").string() + ": The given data was not valid JSON."))
        << TolvanTest::readFile(folder / "first.txt");

    EXPECT_EQ(requestThrough(port, origin, "/after"), 200) << "the first still serves";
    first.signal(SIGTERM);
    EXPECT_EQ(first.readLine(), std::optional<std::string>("Proxy stopped; 3 flows recorded"));
    EXPECT_EQ(first.waitForExit(), std::optional<int>(0));

    const auto saved = Quorvel::TolvanSession::initFromFile(sessionFile(home));
    EXPECT_EQ(savedFlows(saved), (std::vector<std::pair<std::int64_t, std::string>>{
                                     {1, origin.url("/before")}, {2, "https://example.test/from-har"}, {3, origin.url("/after")}}));
    ASSERT_EQ(saved.flows->size(), 3u);
    EXPECT_EQ((*saved.flows)[1].originFileName, (folder / "capture.har").string());
}

// Two starts at once, as when several files are opened together: one runs, the other hands its
// file over, and the session holds both.
TEST(TolvanProgram, OfTwoStartsAtOnceOneRunsAndTakesTheOthersFiles) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    const std::filesystem::path folder = home.path().toStdString();
    TolvanTest::writeFile(folder / "a.har", TolvanTest::oneExchangeHar("https://a.test/"));
    TolvanTest::writeFile(folder / "b.har", TolvanTest::oneExchangeHar("https://b.test/"));

    auto a = std::make_unique<ProgramRun>(home.path(), std::vector<std::string>{(folder / "a.har").string()}, "a.txt");
    auto b = std::make_unique<ProgramRun>(home.path(), std::vector<std::string>{(folder / "b.har").string()}, "b.txt");
    ProgramRun* owner = nullptr;
    for (int i = 0; i < 200 && !owner; ++i) {
        if (a->waitForExit(50ms)) owner = b.get();
        else if (b->waitForExit(50ms)) owner = a.get();
    }
    ASSERT_NE(owner, nullptr) << "one of them hands over and leaves";
    ProgramRun* sender = owner == a.get() ? b.get() : a.get();
    EXPECT_EQ(sender->readLine(100ms), std::nullopt);
    ASSERT_GT(listeningPort(*owner), 0);
    owner->signal(SIGTERM);
    EXPECT_EQ(owner->readLine(), std::optional<std::string>("Proxy stopped; 2 flows recorded"));
    EXPECT_EQ(owner->waitForExit(), std::optional<int>(0));
    std::set<std::string> urls;
    for (const auto& flow : savedFlows(Quorvel::TolvanSession::initFromFile(sessionFile(home)))) urls.insert(flow.second);
    EXPECT_EQ(urls, (std::set<std::string>{"https://a.test/", "https://b.test/"}));
}

// A program that was killed leaves its lock and its socket behind: the next start takes both over,
// and a start after that reaches it.
TEST(TolvanProgram, AStartAfterACrashTakesTheDataFolderOver) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    const std::filesystem::path folder = home.path().toStdString();
    TolvanTest::writeFile(folder / "capture.har", TolvanTest::oneExchangeHar("https://example.test/"));
    {
        ProgramRun crashed(home.path());
        ASSERT_GT(listeningPort(crashed), 0);
        crashed.signal(SIGKILL);
        EXPECT_EQ(crashed.waitForExit(), std::optional<int>(128 + SIGKILL));
    }
    ASSERT_TRUE(std::filesystem::exists(dataFolder(home) / "tolvan.lock"));

    ProgramRun next(home.path(), {(folder / "capture.har").string()});
    ASSERT_GT(listeningPort(next), 0);
    ProgramRun later(home.path(), {(folder / "capture.har").string()}, "later.txt");
    EXPECT_EQ(later.waitForExit(), std::optional<int>(0))
        << TolvanTest::readFile(folder / "later.txt") << "the running one said:\n" << TolvanTest::readFile(folder / "stderr.txt");
    next.signal(SIGTERM);
    EXPECT_EQ(next.readLine(), std::optional<std::string>("Proxy stopped; 2 flows recorded"));
    EXPECT_EQ(next.waitForExit(), std::optional<int>(0));
}

// A start killed as it made the settings file's lock leaves it empty. The next start neither waits
// for it to grow old nor leaves a second start waiting: both files are opened, and the settings
// written.
TEST(TolvanProgram, AnEmptySettingsLockLeftByAKilledStartHoldsNothing) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    const std::filesystem::path folder = home.path().toStdString();
    TolvanTest::writeFile(folder / "a.har", TolvanTest::oneExchangeHar("https://a.test/"));
    TolvanTest::writeFile(folder / "b.har", TolvanTest::oneExchangeHar("https://b.test/"));
    const std::filesystem::path lock = folder / ".config/Tolvan/Tolvan.conf.lock";
    TolvanTest::writeFile(lock, "");

    ProgramRun first(home.path(), {(folder / "a.har").string()});
    ASSERT_GT(listeningPort(first), 0);
    ProgramRun second(home.path(), {(folder / "b.har").string()}, "second.txt");
    EXPECT_EQ(second.waitForExit(), std::optional<int>(0))
        << TolvanTest::readFile(folder / "second.txt") << "the running one said:\n"
        << TolvanTest::readFile(folder / "stderr.txt");
    first.signal(SIGTERM);
    EXPECT_EQ(first.readLine(), std::optional<std::string>("Proxy stopped; 2 flows recorded"));
    EXPECT_EQ(first.waitForExit(), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(lock));
}

// The data folder is held by a process that does not answer: the start says so and leaves, and
// neither reads nor writes the session.
TEST(TolvanProgram, AStartThatFindsTheDataFolderHeldLeavesTheSessionAlone) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    const std::string session = writeOneFlowSession(home);
    const std::filesystem::path folder = home.path().toStdString();
    TolvanTest::writeFile(folder / "capture.har", TolvanTest::oneExchangeHar("https://example.test/"));
    QLockFile held(QString::fromStdString((dataFolder(home) / "tolvan.lock").string()));
    ASSERT_TRUE(held.tryLock(0));

    ProgramRun run(home.path(), {(folder / "capture.har").string()});
    EXPECT_EQ(run.waitForExit(), std::optional<int>(1));
    EXPECT_EQ(run.readLine(100ms), std::nullopt) << "no proxy started";
    const std::string errors = TolvanTest::readFile(folder / "stderr.txt");
    EXPECT_NE(errors.find("Tolvan is already running, and it does not answer."), std::string::npos) << errors;
    EXPECT_NE(errors.find("Process " + std::to_string(::getpid()) + " holds"), std::string::npos) << errors;
    EXPECT_EQ(TolvanTest::readFile(sessionFile(home)), session);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dataFolder(home))) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"session.tlvs", "tolvan.lock"}));
}

// What a start does with a lock file left in the data folder: one that no program on this machine
// holds is taken over, whatever it holds; one held by a start that has made it and not yet written
// it is left alone; one from another machine is reported with that machine and what to do, and
// left as it is.
TEST(TolvanProgram, ALockNoProgramHereHoldsIsTakenOverAndAnotherMachinesIsReported) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const std::string thisMachine = QSysInfo::machineHostName().toStdString() + "\n" +
                                    QSysInfo::machineUniqueId().toStdString() + "\n" +
                                    QSysInfo::bootUniqueId().toStdString() + "\n";
    const struct {
        const char* what;
        std::string contents;
        // Whether the test holds it as a running program does.
        bool held;
        // The start's exit status when it leaves; none when it runs.
        std::optional<int> leaves;
        std::vector<std::string> said;
    } cases[] = {
        {"empty", "", false, std::nullopt, {}},
        {"bytes that are not a lock", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11), false, std::nullopt, {}},
        {"a holder that ended", std::to_string(ended) + "\ntolvan\n" + thisMachine, false, std::nullopt, {}},
        {"another machine", "4242\ntolvan\nbuild-box\n0123456789abcdef0123456789abcdef\nboot\n", false, 1,
         {"Tolvan may be running with this data folder on another machine.",
          "made by Tolvan (process 4242) on the machine \"build-box\"", "Quit Tolvan on \"build-box\"",
          "delete \"{lock}\" and start Tolvan again"}},
        {"made and not yet written by a start", "", true, 1,
         {"Tolvan is already running, and it does not answer."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir home;
        setListenPort(home, 0);
        setAutosave(home, Quorvel::AutosaveSession::always);
        const std::string session = writeOneFlowSession(home);
        const std::filesystem::path lock = dataFolder(home) / "tolvan.lock";
        TolvanTest::writeFile(lock, c.contents);
        const int holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        if (c.held) {
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        }

        ProgramRun run(home.path());
        if (c.leaves) {
            EXPECT_EQ(run.waitForExit(), c.leaves);
            EXPECT_EQ(run.readLine(100ms), std::nullopt) << "no proxy started";
            const std::string errors = TolvanTest::readFile(home.filePath(QStringLiteral("stderr.txt")).toStdString());
            for (std::string expected : c.said) {
                if (const auto at = expected.find("{lock}"); at != std::string::npos) expected.replace(at, 6, lock.string());
                EXPECT_NE(errors.find(expected), std::string::npos) << expected << "\nin: " << errors;
            }
            EXPECT_EQ(TolvanTest::readFile(lock), c.contents) << "left as it was";
            EXPECT_EQ(TolvanTest::readFile(sessionFile(home)), session) << "the session was left alone";
        } else {
            ASSERT_GT(listeningPort(run), 0);
            const std::string written = TolvanTest::readFile(lock);
            EXPECT_NE(written, c.contents);
            EXPECT_NE(written.find("\ntolvan\n" + thisMachine), std::string::npos) << written;
            run.signal(SIGTERM);
            EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 1 flow recorded")) << "the session was restored";
            EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
            EXPECT_FALSE(std::filesystem::exists(lock)) << "removed at quit";
        }
        ::close(holder);
    }
}

// A start that gave up on a stopped program says its files were not opened; when the program runs
// again it does not open them, and a start after that is served at once.
TEST(TolvanProgram, FilesAStartReportedAsNotTakenAreNeverImported) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    const std::filesystem::path folder = home.path().toStdString();
    TolvanTest::writeFile(folder / "capture.har", TolvanTest::oneExchangeHar("https://example.test/late"));

    ProgramRun first(home.path(), {}, "first.txt", {}, true, {}, {}, {}, {}, program, true);
    ASSERT_GT(listeningPort(first), 0);
    first.signal(SIGSTOP);
    ProgramRun second(home.path(), {(folder / "capture.har").string()}, "second.txt");
    const auto status = second.waitForExit();
    first.signal(SIGCONT);
    EXPECT_EQ(status, std::optional<int>(1));
    const std::string said = TolvanTest::readFile(folder / "second.txt");
    EXPECT_NE(said.find("The Tolvan that is running did not take the files within 30 seconds. They were not opened"),
              std::string::npos)
        << said;

    ProgramRun third(home.path(), {}, "third.txt");
    EXPECT_EQ(third.waitForExit(), std::optional<int>(0)) << TolvanTest::readFile(folder / "third.txt");
    first.signal(SIGTERM);
    EXPECT_EQ(first.readLine(), std::optional<std::string>("Proxy stopped; 0 flows recorded"));
    EXPECT_EQ(first.waitForExit(), std::optional<int>(0));
    EXPECT_EQ(savedFlows(Quorvel::TolvanSession::initFromFile(sessionFile(home))),
              (std::vector<std::pair<std::int64_t, std::string>>{}));
}

// A start from cron, ssh or sudo has no XDG_RUNTIME_DIR: it still finds the program that a desktop
// started with one, and says nothing about the variable.
TEST(TolvanProgram, AStartWithoutARuntimeFolderReachesTheRunningProgram) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    const std::filesystem::path folder = home.path().toStdString();
    TolvanTest::writeFile(folder / "capture.har", TolvanTest::oneExchangeHar("https://example.test/cron"));

    ProgramRun first(home.path(), {}, "first.txt");
    ASSERT_GT(listeningPort(first), 0);
    ProgramRun second(home.path(), {(folder / "capture.har").string()}, "second.txt", {}, false);
    EXPECT_EQ(second.waitForExit(), std::optional<int>(0));
    EXPECT_EQ(saidBesidesTheDisplayNote(folder / "second.txt"),
              "tolvan: " + (folder / "capture.har").string() + " was opened in the Tolvan that is running.\n");
    first.signal(SIGTERM);
    EXPECT_EQ(first.readLine(), std::optional<std::string>("Proxy stopped; 1 flow recorded"));
    EXPECT_EQ(first.waitForExit(), std::optional<int>(0));
}

namespace {

// `count` downloads of `size` random bytes each, as the save at quit writes a session or, with
// `har`, as an HTTP Archive; out of the page cache, so that the program that reads the file is
// charged for its cached pages. `cut` bytes are left off the end. `members`: the session's other
// members, written after its flows as the save writes them.
void writeDownloads(const std::filesystem::path& file, int count, std::size_t size, bool har = false,
                    std::size_t cut = 0, const std::string& members = {}) {
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 random(37);
        std::vector<std::uint8_t> body(size);
        out << (har ? R"({"log":{"version":"1.2","creator":{"name":"test","version":"1"},"entries":[)"
                    : R"({"version":"1.0","flows":[)");
        for (int i = 0; i < count; ++i) {
            for (std::size_t at = 0; at + sizeof(std::uint64_t) <= size; at += sizeof(std::uint64_t)) {
                const std::uint64_t word = random();
                std::memcpy(&body[at], &word, sizeof word);
            }
            const std::string url = "http://downloads.test/" + std::to_string(i);
            const std::string data = CoreTolvan::base64Encode(body);
            if (har) {
                out << (i ? "," : "") << R"({"startedDateTime":"2024-05-06T07:08:09Z","time":1,"request":{"method":"GET",)"
                    << R"("url":")" << url << R"(","httpVersion":"HTTP/1.1","headers":[]},"response":{"status":200,)"
                    << R"("statusText":"OK","httpVersion":"HTTP/1.1","headers":[],"content":{"size":)" << size
                    << R"(,"mimeType":"application/octet-stream","encoding":"base64","text":")" << data
                    << R"("}},"timings":{"send":0,"wait":0,"receive":0}})";
            } else {
                out << (i ? "," : "") << R"({"id":)" << i + 1 << R"(,"request":{"method":"GET","path":")" << url
                    << R"(","message":{"httpVersion":"HTTP/1.1","headers":[]}},"response":{"status":200,"reason":"OK",)"
                    << R"("message":{"httpVersion":"HTTP/1.1","headers":[{"field":"Content-Type",)"
                    << R"("value":"application/octet-stream"}],"body":{"type":"normal","data":")" << data << R"("}}}})";
            }
        }
        out << (har ? "]}}" : "]" + members + "}");
    }
    if (cut) std::filesystem::resize_file(file, std::filesystem::file_size(file) - cut);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// A session whose restore takes about half a second on a fast machine, read from the disk: a
// signal sent as the program opens it meets it reading, even on a busy machine.
void writeRestoreThatTakesAWhile(const QTemporaryDir& home) {
    std::filesystem::create_directories(dataFolder(home));
    writeDownloads(sessionFile(home), 200, std::size_t(1) << 20);
}

// A figure of a running process's status file (VmHWM, VmRSS), in bytes.
std::uintmax_t statusBytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string name; status >> name;) {
        std::uintmax_t kilobytes = 0;
        if (name == field + ":" && status >> kilobytes) return kilobytes * 1024;
    }
    return 0;
}

// Its peak once the window has taken the restored flows in: the memory no longer grows.
std::uintmax_t settledPeak(pid_t pid) {
    std::uintmax_t peak = statusBytes(pid, "VmHWM");
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(250ms);
        const std::uintmax_t now = statusBytes(pid, "VmHWM");
        if (now == peak && i >= 4) break;
        peak = now;
    }
    return peak;
}

// The settled peak of the program started empty in a group below `top` without a limit; 0 when
// it did not start or stop as it should.
std::uintmax_t emptyProgramPeak(const TolvanTest::MemoryGroup& top) {
    const TolvanTest::MemoryGroup free(top, "free");
    QTemporaryDir home;
    setListenPort(home, 0);
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, free.processesFile());
    if (listeningPort(run, 120s) <= 0) return 0;
    const std::uintmax_t peak = settledPeak(run.pid());
    run.signal(SIGTERM);
    return run.waitForExit() == std::optional<int>(0) ? peak : 0;
}

} // namespace

// Restoring under memory limits, as a desktop's slice or a container's group sets them: a session
// that fits is restored at every start, even in a group that earlier runs filled with cached file
// pages; one that does not is refused before it can take too much, whichever group above holds
// the limit, with an alert that names about what reading it would take, and the program starts
// empty.
// Two shapes: a few large bodies, and many small flows, which take several times their text.
TEST(TolvanProgram, RestoresUnderAMemoryLimitWhatFitsAndRefusesWhatDoesNot) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    const TolvanTest::MemoryGroup top("tolvan-test");
    if (top.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *top.unavailable();
    struct Shape {
        int flows;
        std::size_t body;
        std::filesystem::path file;
        std::uintmax_t peak = 0;
    } shapes[] = {{40, std::size_t(5) << 20, {}}, {40000, 200, {}}};
    QTemporaryDir files;
    auto stopped = [](int flows) { return "Proxy stopped; " + std::to_string(flows) + " flows recorded"; };

    // A home of its own with a copy of the session that no group has read yet.
    auto makeHome = [&](QTemporaryDir& home, const Shape& shape) {
        setListenPort(home, 0);
        setAutosave(home, Quorvel::AutosaveSession::always);
        std::filesystem::create_directories(dataFolder(home));
        std::filesystem::copy_file(shape.file, sessionFile(home));
        const int fd = ::open(sessionFile(home).c_str(), O_RDONLY | O_CLOEXEC);
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    };
    // What the program holds started empty: the part of a peak that reading no file takes.
    const std::uintmax_t emptyPeak = emptyProgramPeak(top);
    ASSERT_GT(emptyPeak, 0u);
    // Each shape's real peak, in a group without a limit.
    for (auto& shape : shapes) {
        shape.file = files.filePath(QStringLiteral("%1.tlvs").arg(shape.flows)).toStdString();
        writeDownloads(shape.file, shape.flows, shape.body);
        const TolvanTest::MemoryGroup free(top, "free");
        QTemporaryDir home;
        makeHome(home, shape);
        ProgramRun run(home.path(), {}, "stderr.txt", {}, true, free.processesFile());
        ASSERT_GT(listeningPort(run, 120s), 0);
        shape.peak = settledPeak(run.pid());
        run.signal(SIGTERM);
        EXPECT_EQ(run.readLine(), std::optional<std::string>(stopped(shape.flows)));
        EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
        ASSERT_GT(shape.peak, std::uintmax_t(shape.flows) * shape.body) << "the flows are in memory";
    }

    const Shape& bodies = shapes[0];
    const Shape& small = shapes[1];
    struct Case {
        const char* what;
        const Shape& shape;
        double parentLimit; // times the peak; 0: none
        double ownLimit;
        bool fits;
    } cases[] = {
        {"a limit on a parent group, none on the program's", bodies, 0.6, 0, false},
        {"its own limit too small for large bodies", bodies, 0, 0.6, false},
        {"its own limit too small for many small flows", small, 0, 0.6, false},
        {"its own limit 15% above the peak of large bodies, two starts", bodies, 0, 1.15, true},
        {"its own limit 15% above the peak of many small flows, two starts", small, 0, 1.15, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto scaled = [&](double factor) { return static_cast<std::uintmax_t>(static_cast<double>(c.shape.peak) * factor); };
        const TolvanTest::MemoryGroup parent(top, "parent");
        const TolvanTest::MemoryGroup own(parent, "program");
        ASSERT_FALSE(own.unavailable()) << *own.unavailable();
        if (c.parentLimit) {
            ASSERT_TRUE(parent.setLimit(scaled(c.parentLimit)));
        }
        if (c.ownLimit) {
            ASSERT_TRUE(own.setLimit(scaled(c.ownLimit)));
        }
        QTemporaryDir home;
        makeHome(home, c.shape);
        const std::filesystem::path errors = home.filePath(QStringLiteral("stderr.txt")).toStdString();
        bool up = true;
        for (int start = 0; up && start < (c.fits ? 2 : 1); ++start) {
            SCOPED_TRACE("start " + std::to_string(start + 1));
            if (start == 1) {
                // The session the first start saved, read twice more in the group: its cached pages
                // fill the group up to its limit and stand on the list of pages in use.
                const std::string reread = "sh -c 'echo $$ > \"" + own.processesFile().string() + "\" && cat \"" +
                                           sessionFile(home).string() + "\" \"" + sessionFile(home).string() +
                                           "\" > /dev/null'";
                ASSERT_EQ(std::system(reread.c_str()), 0);
            }
            ProgramRun run(home.path(), {}, "stderr.txt", {}, true, own.processesFile());
            up = listeningPort(run, 120s) > 0;
            if (!up) {
                ADD_FAILURE() << "it did not come up: exit " << run.waitForExit().value_or(-1);
                break;
            }
            run.signal(SIGTERM);
            EXPECT_EQ(run.readLine(), std::optional<std::string>(stopped(c.fits ? c.shape.flows : 0)));
            EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
        }
        if (!up) continue;
        const std::string said = TolvanTest::readFile(errors);
        const std::string refusal = "The file is too large to open: reading it needs about ";
        const auto at = said.find(refusal);
        if (c.fits) {
            EXPECT_EQ(at, std::string::npos) << said;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << said;
        // Named in MB below 1 GB, to a tenth of a GB above.
        std::size_t unitAt = 0;
        const double number = std::stod(said.substr(at + refusal.size()), &unitAt);
        const bool megabytes = said.compare(at + refusal.size() + unitAt, 3, " MB") == 0;
        const double named = number * (megabytes ? 1e6 : 1e9);
        // What reading the file takes, not what the program held besides.
        const auto peak = static_cast<double>(c.shape.peak - std::min(emptyPeak, c.shape.peak));
        EXPECT_LE(std::abs(named - peak), peak * 0.25 + 0.05e9) << "named " << named << " for a reading of " << peak;
        EXPECT_FALSE(filesIn(dataFolder(home), "session (not restored ").empty()) << "the session was set aside";
    }
}

// A session too large for the memory the program may have is refused at the start, before the
// window shows, and again when the file set aside is handed to the running program for File >
// Import: both say the file needs the same, whatever the program held besides each time.
TEST(TolvanProgram, AFileTooLargeToOpenNeedsTheSameAtTheStartAndAtItsImport) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    const TolvanTest::MemoryGroup top("tolvan-test");
    if (top.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *top.unavailable();
    const TolvanTest::MemoryGroup group(top, "one-figure");
    ASSERT_FALSE(group.unavailable()) << *group.unavailable();
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    std::filesystem::create_directories(dataFolder(home));
    writeDownloads(sessionFile(home), 40, std::size_t(5) << 20);
    // Three quarters of the file is what it is first said to need: no program holding anything
    // has that much room.
    ASSERT_TRUE(group.setLimit(std::filesystem::file_size(sessionFile(home)) / 4 * 3));

    const std::string refusal = "The file is too large to open: reading it needs about ";
    const auto need = [&](const std::string& said) {
        const auto at = said.find(refusal);
        if (at == std::string::npos) return std::string("(none in: " + said + ")");
        return said.substr(at + refusal.size(), said.find(" of memory", at) - at - refusal.size());
    };
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, group.processesFile());
    ASSERT_GT(listeningPort(run, 120s), 0) << saidBesidesTheDisplayNote(home.filePath(QStringLiteral("stderr.txt")).toStdString());
    const std::string atStart = need(TolvanTest::readFile(home.filePath(QStringLiteral("stderr.txt")).toStdString()));
    const auto aside = filesIn(dataFolder(home), "session (not restored ");
    ASSERT_EQ(aside.size(), 1u);

    ProgramRun importing(home.path(), {aside[0].string()}, "import.txt");
    EXPECT_EQ(importing.waitForExit(), std::optional<int>(1));
    const std::string atImport = need(TolvanTest::readFile(home.filePath(QStringLiteral("import.txt")).toStdString()));
    EXPECT_EQ(atImport, atStart);
    EXPECT_TRUE(atStart.ends_with(" MB")) << atStart;

    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(120s), std::optional<std::string>("Proxy stopped; 0 flows recorded"));
    EXPECT_EQ(run.waitForExit(120s), std::optional<int>(0));
}

// A session or a HAR file that fails at its very end, after every flow was made: the memory those
// flows took goes back, and the program runs as small as one that started empty.
TEST(TolvanProgram, AFileThatFailsAtItsEndGivesTheMemoryItTookBack) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    constexpr std::size_t bodies = std::size_t(120) << 20;
    std::uintmax_t empty = 0;
    {
        QTemporaryDir home;
        setListenPort(home, 0);
        ProgramRun run(home.path());
        ASSERT_GT(listeningPort(run, 120s), 0);
        settledPeak(run.pid());
        empty = statusBytes(run.pid(), "VmRSS");
        run.signal(SIGTERM);
        EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
    }
    for (const bool har : {false, true}) {
        SCOPED_TRACE(har ? "a HAR file opened at the start" : "the saved session");
        QTemporaryDir home;
        setListenPort(home, 0);
        const std::filesystem::path folder = home.path().toStdString();
        std::filesystem::create_directories(dataFolder(home));
        const std::filesystem::path file = har ? folder / "downloads.har" : sessionFile(home);
        writeDownloads(file, 24, bodies / 24, har, 1);
        ProgramRun run(home.path(), har ? std::vector<std::string>{file.string()} : std::vector<std::string>{});
        ASSERT_GT(listeningPort(run, 120s), 0);
        settledPeak(run.pid());
        EXPECT_GT(statusBytes(run.pid(), "VmHWM"), empty + bodies / 4 * 3) << "every flow was made";
        EXPECT_LT(statusBytes(run.pid(), "VmRSS"), empty + bodies / 4) << "and let go";
        run.signal(SIGTERM);
        EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 0 flows recorded"));
        EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
        EXPECT_NE(TolvanTest::readFile(folder / "stderr.txt").find("The given data was not valid JSON."), std::string::npos);
    }
}

// Scripts that allocate without end, in a memory group as a desktop's slice or a container sets
// one: each call is stopped long before the kernel would end the program (within seconds at the
// engine's pace), one at a time and two at once; the next ordinary request is served, and the
// memory the scripts took is given back. In 2 GiB a loaded machine may spend the time limit first;
// in 384 MiB the bound (half of what is left, some 180 MB) comes first even where the first touch
// of memory costs much CPU (a fresh virtual machine, some 80 MB per second), and the answer names it.
TEST(TolvanProgram, AScriptThatAllocatesWithoutEndIsStoppedInAMemoryGroupAndGivesItsMemoryBack) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    const TolvanTest::MemoryGroup top("tolvan-scripts");
    if (top.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *top.unavailable();
    const std::string stopped = "[Tolvan Scripting Rule Error] JavaScript execution terminated";
    const std::string forMemory = "JavaScript execution terminated: the script took more than ";
    struct Case {
        const char* what;
        std::vector<std::string> paths; // sent at once
    };
    const std::vector<Case> allCases = {
        {"large arrays", {"/arrays/1"}},
        {"small objects", {"/objects/1"}},
        {"both at once", {"/arrays/2", "/objects/2"}},
    };
    for (const int megabytes : {2048, 384}) {
        const bool small = megabytes == 384;
        const std::vector<Case> cases(allCases.begin(), small ? allCases.begin() + 1 : allCases.end());
        SCOPED_TRACE(std::to_string(megabytes) + " MiB");
        const TolvanTest::MemoryGroup group(top, "program");
        ASSERT_FALSE(group.unavailable()) << *group.unavailable();
        ASSERT_TRUE(group.setLimit(std::uintmax_t(megabytes) << 20));
        QTemporaryDir home;
        setListenPort(home, 0);
        setAutosave(home, Quorvel::AutosaveSession::never);
        std::filesystem::create_directories(dataFolder(home));
        Quorvel::TolvanSession saved;
        saved.rules = std::vector<Quorvel::TolvanSession::Rule>{
            {"Hoard", true, Quorvel::UserFlowRuleFilter::all(), {},
             Quorvel::TypedUserFlowRuleContent::scripting(Quorvel::ScriptingRule::Content::compile(
                 "function onRequest(flow) {\n"
                 "  var url = String(flow.request.url);\n"
                 "  if (url.indexOf('arrays') >= 0) { var a = []; for (;;) a.push(new Array(100000).fill(1.5)); }\n"
                 "  if (url.indexOf('objects') >= 0) { var o = []; for (;;) o.push({ n: o.length, s: 'item ' + o.length }); }\n"
                 "}"))}};
        saved.writeToFile(sessionFile(home));

        TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
            return TolvanTest::Reply::fixed(200, "origin " + request.target);
        });
        ProgramRun run(home.path(), {}, "stderr.txt", {}, true, group.processesFile());
        const int port = listeningPort(run, 120s);
        ASSERT_GT(port, 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<TolvanTest::CurlRequest> requests;
            for (const auto& path : c.paths) {
                TolvanTest::CurlRequest request;
                request.url = origin.url(path);
                request.proxy = "http://127.0.0.1:" + std::to_string(port);
                // Each call may spend its seconds of CPU, two at once over many more of the clock
                // on a loaded machine.
                request.timeoutSeconds = 120;
                requests.push_back(std::move(request));
            }
            const auto results = TolvanTest::performCurlAtOnce(requests, requests.size());
            for (std::size_t i = 0; i < results.size(); ++i) {
                SCOPED_TRACE(c.paths[i]);
                EXPECT_EQ(results[i].status, 500) << results[i].error;
                EXPECT_TRUE(results[i].body.starts_with(stopped)) << results[i].body;
                if (small) {
                    EXPECT_NE(results[i].body.find(forMemory), std::string::npos) << results[i].body;
                }
            }
            ASSERT_EQ(requestThrough(port, origin, "/plain"), 200) << "the program lives on and serves";
        }
        EXPECT_EQ(origin.requests().size(), cases.size()) << "no stopped call's request went out";
        // What the calls took is back soon: well under what one call may take.
        EXPECT_TRUE(eventually([&] { return statusBytes(run.pid(), "VmRSS") < (std::uintmax_t(600) << 20); },
                               TolvanTest::eventTimeout))
            << statusBytes(run.pid(), "VmRSS") / (1 << 20) << " MiB";
        run.signal(SIGTERM);
        EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; " + std::to_string(small ? 2 : 7) +
                                                                " flows recorded"));
        EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
    }
}

// One step that would take more than a call may, in a 1 GiB memory group, where the bound is some
// 490 MB: an array buffer, a typed array or a text made at once. The step fails inside the script
// with a RangeError that names the bound in the unit it gives, which a script may catch; the
// program lives on and serves. A typed array of 600 or 900 MB passed and one of 1,100 MB got the
// program killed by the kernel.
TEST(TolvanProgram, OneStepPastACallsMemoryBoundFailsInsideTheScript) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    const TolvanTest::MemoryGroup top("tolvan-scripts");
    if (top.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *top.unavailable();
    const TolvanTest::MemoryGroup group(top, "program");
    ASSERT_FALSE(group.unavailable()) << *group.unavailable();
    ASSERT_TRUE(group.setLimit(std::uintmax_t(1) << 30));
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"/typed/600", "new Uint8Array(600 * 2**20).fill(1);"},
        {"/typed/900", "new Uint8Array(900 * 2**20).fill(1);"},
        {"/typed/1100", "new Float64Array(1100 * 2**17).fill(1.5);"},
        {"/buffer/900", "new Uint8Array(new ArrayBuffer(900 * 2**20)).fill(1);"},
        {"/copy/400", "var a = new Uint8Array(300 * 2**20).fill(1); var b = a.slice(); var c = a.map(function (x) { return x; });"},
        {"/text/1100", "'x'.repeat(1100 * 2**20).indexOf('y');"},
        {"/padded/600", "'\\u20ac'.padStart(300 * 2**20, '\\u20ac').indexOf('y');"}, // two bytes a character
    };
    std::string code = "function onRequest(flow) {\n  var path = new whatwgURL.URL(String(flow.request.url)).pathname;\n";
    for (const auto& [path, step] : steps) code += "  if (path === '" + path + "') { " + step + " }\n";
    code += "  if (path === '/caught') { try { new Uint8Array(900 * 2**20); } catch (e) { flow.log(e.name); } }\n}";
    QTemporaryDir home;
    prepareScriptingHome(home, "Large", code);

    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, "origin " + request.target);
    });
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, group.processesFile());
    const int port = listeningPort(run, 120s);
    ASSERT_GT(port, 0);
    const std::string refused = "[Tolvan Scripting Rule Error] RangeError: Out of memory: ";
    for (const auto& [path, step] : steps) {
        SCOPED_TRACE(path);
        TolvanTest::CurlRequest request;
        request.url = origin.url(path);
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        const auto result = TolvanTest::performCurl(request);
        ASSERT_EQ(result.status, 500) << result.error;
        ASSERT_TRUE(result.body.starts_with(refused)) << result.body;
        // "the script holds H MB, and this step asks for S MB more, past the N MB it may take.": N
        // half of what is left of 1 GiB, H what the call took before the step.
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(result.body, parts,
                                     std::regex(R"(.*: the script holds (\d+) MB, and this step asks for (\d+) MB more, )"
                                                R"(past the (\d+) MB it may take\.)")))
            << result.body;
        const long bound = std::stol(parts[3]);
        EXPECT_GT(bound, 200) << result.body;
        EXPECT_LT(bound, 537) << result.body;
        EXPECT_GE(std::stol(parts[1]) + std::stol(parts[2]) + 1, bound) << result.body; // rounded down
        ASSERT_EQ(requestThrough(port, origin, "/plain"), 200) << "the program lives on and serves";
    }
    ASSERT_EQ(requestThrough(port, origin, "/caught"), 200) << "the script may catch the refusal";
    EXPECT_EQ(origin.requests().size(), steps.size() + 1) << "no refused call's request went out";
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(),
              std::optional<std::string>("Proxy stopped; " + std::to_string(2 * steps.size() + 1) + " flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
}

// A JSON answer of some `megabytes` MB, an object whose "items" are small records, which the
// program in `home` hands to its scripts whole (its stream threshold raised above it).
std::string largeJsonAnswer(const QTemporaryDir& home, std::size_t megabytes) {
    {
        Quorvel::Settings settings(home.filePath(QStringLiteral(".config/Tolvan/Tolvan.conf")));
        settings.setValue(Quorvel::DefaultsKeys::proxyStreamMB, 64.0);
    }
    std::string items;
    for (int i = 0; items.size() < (megabytes << 20); ++i) {
        if (i > 0) items += ",";
        items += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) + R"(","tags":["a","b"],"price":)" +
                 std::to_string(i % 1000) + ".5}";
    }
    return R"({"items":[)" + items + "]}";
}

// A script that rewrites a 20 MB JSON answer, call after call, in a 2 GiB memory group: each call
// works, none is stopped for memory it did not take, and what one call left behind is given back
// before the next, so that the program stays near one call's peak besides the flows it records.
// Resident memory grew with every call until the kernel killed the program at the seventh; the
// first call was then stopped for time on a loaded machine, for the copies of the body the bridge
// to the script made.
TEST(TolvanProgram, LargeBodiesRewrittenCallAfterCallKeepTheProgramNearOneCallsPeak) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    const TolvanTest::MemoryGroup top("tolvan-scripts");
    if (top.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *top.unavailable();
    const TolvanTest::MemoryGroup group(top, "program");
    ASSERT_FALSE(group.unavailable()) << *group.unavailable();
    ASSERT_TRUE(group.setLimit(std::uintmax_t(2) << 30));
    QTemporaryDir home;
    prepareScriptingHome(home, "Rewrite",
                         "function onResponse(flow) { var j = flow.response.body.json; j.items.push({ id: -1, name: 'added' });"
                         " flow.response.body.json = j; }");
    const std::string answer = largeJsonAnswer(home, 20);
    TolvanTest::OriginServer origin([&answer](const TolvanTest::ReceivedRequest&) {
        return TolvanTest::Reply::fixed(200, answer, {{"Content-Type", "application/json"}});
    });
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, group.processesFile());
    const int port = listeningPort(run, 120s);
    ASSERT_GT(port, 0);
    constexpr int calls = 8;
    std::vector<std::uintmax_t> resident;
    for (int call = 1; call <= calls; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        TolvanTest::CurlRequest request;
        request.url = origin.url("/items/" + std::to_string(call));
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        // Two 20 MB bodies and some seconds of processor time, which a machine whose every core is
        // busy gives out slowly.
        request.timeoutSeconds = 600;
        const auto result = TolvanTest::performCurl(request);
        ASSERT_EQ(result.status, 200) << result.error << result.body.substr(0, 200);
        EXPECT_GT(result.body.size(), answer.size() / 2);
        EXPECT_TRUE(result.body.ends_with(R"({"id":-1,"name":"added"}]})")) << result.body.substr(result.body.size() - 100);
        resident.push_back(statusBytes(run.pid(), "VmRSS"));
    }
    // Each recorded flow keeps the body sent on, about the answer's size (2 GiB leaves room for
    // them all); besides that, a call leaves nothing behind. Counted from one call's peak: the
    // most the program held after the second or the third call, once its own pools had grown.
    // The garbage of calls that follow each other is collected once the rule rests, or once it
    // has grown past an eighth of what the program may still take: one call in a row in two
    // ends near that peak, the next below it.
    const std::uintmax_t peak = std::max(resident[1], resident[2]);
    for (int call = 4; call <= calls; ++call) {
        const std::uintmax_t kept = std::uintmax_t(call - 3) * answer.size() * 3 / 2;
        EXPECT_LT(resident[call - 1], peak + kept + (std::uintmax_t(100) << 20))
            << "after call " << call << ": " << (resident[call - 1] >> 20) << " MB, one call's peak "
            << (peak >> 20) << " MB";
    }
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; " + std::to_string(calls) + " flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
}

// A JSON object of some 5 MB: {"items":[{"id":0,"name":"item 0"}, ...]}.
std::string itemsAnswer() {
    std::string items;
    for (int i = 0; items.size() < (std::size_t(5) << 20); ++i) {
        if (i > 0) items += ",";
        items += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) + R"("})";
    }
    return R"({"items":[)" + items + "]}";
}

// An origin's answer: `answer` as JSON to "/items...", "origin PATH" to anything else.
TolvanTest::Reply itemsOr(const std::string& answer, const TolvanTest::ReceivedRequest& request) {
    if (request.target.starts_with("/items")) {
        return TolvanTest::Reply::fixed(200, answer, {{"Content-Type", "application/json"}});
    }
    return TolvanTest::Reply::fixed(200, "origin " + request.target);
}

// A request through the program, given as long as a call on a large body takes on a loaded machine.
TolvanTest::CurlResult sendThrough(int port, const TolvanTest::OriginServer& origin, const std::string& path) {
    TolvanTest::CurlRequest request;
    request.url = origin.url(path);
    request.proxy = "http://127.0.0.1:" + std::to_string(port);
    request.timeoutSeconds = 120;
    return TolvanTest::performCurl(request);
}

// The program's own memory group of 1 GiB, below one of the tests'; why none could be made, if so.
class GibibyteGroup {
public:
    GibibyteGroup() {
        if (top_.unavailable()) return;
        group_.emplace(top_, "program");
        if (!group_->unavailable() && !group_->setLimit(std::uintmax_t(1) << 30)) reason_ = "the limit was refused";
    }
    std::optional<std::string> unavailable() const {
        if (top_.unavailable()) return top_.unavailable();
        return group_->unavailable() ? group_->unavailable() : reason_;
    }
    std::filesystem::path processesFile() const { return group_->processesFile(); }

private:
    TolvanTest::MemoryGroup top_{"tolvan-scripts"};
    std::optional<TolvanTest::MemoryGroup> group_;
    std::optional<std::string> reason_;
};

// A script that rewrites a 22 MB JSON answer the way scripts do (the text parsed, each item
// changed, the whole written back as text), call after call in a fresh 1 GiB memory group, where a
// call may take some 400 MB: each call works. The engine's own shell does it at a peak of 218 MB;
// the calls were stopped "for memory" 38 times of 39: the text was written with a replacer called
// for every value, whose garbage and buffers took four times the text, besides the engine's slow
// writer.
TEST(TolvanProgram, A22MBJsonRewriteFitsAFreshGibibyteGroup) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    const GibibyteGroup memory;
    if (memory.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *memory.unavailable();
    QTemporaryDir home;
    prepareScriptingHome(home, "Rewrite",
                         "function onResponse(flow) {\n"
                         "  var body = flow.response.body;\n"
                         "  var value = JSON.parse(body.text);\n"
                         "  value.items.forEach(function (item) { item.price = item.price * 2; item.seen = true; });\n"
                         "  body.text = JSON.stringify(value);\n"
                         "}");
    const std::string answer = largeJsonAnswer(home, 22);
    TolvanTest::OriginServer origin([&answer](const TolvanTest::ReceivedRequest&) {
        return TolvanTest::Reply::fixed(200, answer, {{"Content-Type", "application/json"}});
    });
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, memory.processesFile());
    const int port = listeningPort(run, 120s);
    ASSERT_GT(port, 0);
    constexpr int calls = 6;
    for (int call = 1; call <= calls; ++call) {
        const std::string path = "/items/" + std::to_string(call);
        SCOPED_TRACE(path);
        const auto result = sendThrough(port, origin, path);
        ASSERT_EQ(result.status, 200) << result.error << result.body.substr(0, 300);
        EXPECT_GT(result.body.size(), answer.size());
        EXPECT_NE(result.body.find(R"("price":3,"seen":true})"), std::string::npos) << result.body.substr(0, 300);
    }
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(60s), std::optional<std::string>("Proxy stopped; " + std::to_string(calls) + " flows recorded"));
    EXPECT_EQ(run.waitForExit(60s), std::optional<int>(0));
}

// A script that keeps, call after call, the largest typed array it may make, in a 1 GiB memory
// group, and then rewrites a 5 MB JSON answer: what the context holds counts against the
// program's headroom, so the calls that would take it past its margin fail with the memory error
// rather than the kernel ending the program, and a context that holds more than it may after a
// collection is started afresh, its globals dropped. The program was killed at the 12th such
// call, every flow lost.
TEST(TolvanProgram, WhatAScriptKeepsCountsAgainstTheProgramsHeadroom) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    const GibibyteGroup memory;
    if (memory.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *memory.unavailable();
    QTemporaryDir home;
    prepareScriptingHome(home, "Keep",
                         "var kept = [];\n"
                         "function onRequest(flow) {\n"
                         "  var url = String(flow.request.url);\n"
                         "  flow.request.headers.set('X-Kept', String(kept.length));\n"
                         "  if (url.indexOf('/keep/') >= 0) {\n"
                         "    for (var mb = 1024; mb >= 1; mb /= 2) {\n"
                         "      try { kept.push(new Uint8Array(mb * 2**20).fill(1)); return; } catch (e) {}\n"
                         "    }\n"
                         "  }\n"
                         "  if (url.indexOf('/hoard') >= 0) { for (;;) kept.push(new Array(100000).fill(1.5)); }\n"
                         "}\n"
                         "function onResponse(flow) {\n"
                         "  if (String(flow.request.url).indexOf('/items') < 0) return;\n"
                         "  var j = flow.response.body.json; j.items.push({ id: -1, name: 'added' }); flow.response.body.json = j;\n"
                         "}");
    const std::string answer = itemsAnswer();
    TolvanTest::OriginServer origin([&answer](const TolvanTest::ReceivedRequest& request) { return itemsOr(answer, request); });
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, memory.processesFile());
    const int port = listeningPort(run, 120s);
    ASSERT_GT(port, 0);
    const std::string memoryError = "[Tolvan Scripting Rule Error] ";
    auto send = [&](const std::string& path) { return sendThrough(port, origin, path); };
    // Answered, or refused for memory; never lost.
    auto answered = [&](const TolvanTest::CurlResult& result) {
        if (result.status == 200) return true;
        return result.status == 500 && result.body.starts_with(memoryError) &&
               result.body.find("emory") != std::string::npos;
    };
    int requests = 0;
    int refused = 0;
    for (int call = 1; call <= 30; ++call) {
        SCOPED_TRACE("keep " + std::to_string(call));
        const auto result = send("/keep/" + std::to_string(call));
        ++requests;
        ASSERT_TRUE(answered(result)) << result.status << " " << result.error << result.body;
        if (result.status == 500) ++refused;
        const auto json = send("/items/" + std::to_string(call));
        ++requests;
        ASSERT_TRUE(answered(json)) << json.status << " " << json.error << json.body.substr(0, 200);
        if (json.status == 200) {
            EXPECT_TRUE(json.body.ends_with(R"({"id":-1,"name":"added"}]})")) << json.body.substr(json.body.size() - 100);
        }
    }
    // Whether a call reaches the margin before a collection starts the context afresh depends on
    // the machine's pace: alone, the restarts (checked below) come first and no call is refused.
    if (refused > 0) std::cout << refused << " calls that kept were refused at the margin\n";

    // Growing what the context holds within one call is stopped too.
    const auto hoard = send("/hoard");
    ++requests;
    EXPECT_EQ(hoard.status, 500) << hoard.error;
    EXPECT_TRUE(answered(hoard)) << hoard.body;
    const auto after = send("/items/after");
    ++requests;
    EXPECT_TRUE(answered(after)) << after.status << " " << after.error << after.body.substr(0, 200);

    // What the context held could not stay: it was started afresh, its globals dropped, and the
    // calls went on keeping from nothing.
    std::vector<int> keptSeen;
    for (const auto& request : origin.requests()) {
        if (const auto kept = request.header("X-Kept")) keptSeen.push_back(std::stoi(*kept));
    }
    ASSERT_FALSE(keptSeen.empty());
    EXPECT_TRUE(std::adjacent_find(keptSeen.begin(), keptSeen.end(), std::greater<>()) != keptSeen.end())
        << "the kept arrays were never dropped";

    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; " + std::to_string(requests) + " flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
}

// A script that keeps a 50 MB typed array from each call, in a 1 GiB memory group, until what it
// keeps takes most of its share: a call that then needs tens of MB (a 5 MB JSON answer rewritten)
// or one more array is refused, call after call, and the answer says how much the script keeps
// between calls. The answers blamed the call alone ("the script took more than 492 MB of memory"),
// for good. Once another process in the group takes memory, what the script keeps is more than it
// may hold: the next call is stopped and the context started afresh, and the flow's log says so
// after the call's own lines, in figures that show more kept than the bound. The restart line came
// first, and could read "kept 459 MB ..., more than the 459 MB".
TEST(TolvanProgram, AScriptKeepingMostOfItsShareIsToldSo) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    const GibibyteGroup memory;
    if (memory.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *memory.unavailable();
    QTemporaryDir home;
    prepareScriptingHome(home, "Keep",
                         "var kept = [];\n"
                         "function onRequest(flow) {\n"
                         "  var url = String(flow.request.url);\n"
                         "  if (url.indexOf('/keep/') >= 0) kept.push(new Uint8Array(50 * 2**20).fill(1));\n"
                         "  if (url.indexOf('/hoard') >= 0) {\n"
                         "    flow.log('hoarding');\n"
                         "    for (;;) kept.push(new Array(100000).fill(1.5));\n"
                         "  }\n"
                         "}\n"
                         "function onResponse(flow) {\n"
                         "  if (String(flow.request.url).indexOf('/items') < 0) return;\n"
                         "  var j = flow.response.body.json; j.items.push({ id: -1 }); flow.response.body.json = j;\n"
                         "}",
                         Quorvel::AutosaveSession::always);
    const std::string answer = itemsAnswer();
    TolvanTest::OriginServer origin([&answer](const TolvanTest::ReceivedRequest& request) { return itemsOr(answer, request); });
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, memory.processesFile());
    const int port = listeningPort(run, 120s);
    ASSERT_GT(port, 0);
    auto send = [&](const std::string& path) { return sendThrough(port, origin, path); };
    // A refused step, with what the script holds, the step and the bound; or a stopped call, with
    // the bound and what the script keeps.
    const std::regex refusedText(R"(\[Tolvan Scripting Rule Error\] RangeError: Out of memory: the script holds (\d+) MB, )"
                                 R"(and this step asks for (\d+) MB more, past the (\d+) MB it may take\.)");
    const std::regex stoppedText(R"(\[Tolvan Scripting Rule Error\] JavaScript execution terminated: the script took more )"
                                 R"(than (\d+) MB of memory; it keeps (\d+) MB between calls\.)");
    int requests = 0;
    int refusedInARow = 0;
    int keptSteps = 0; // of 50 MiB each
    for (int call = 1; call <= 30 && refusedInARow < 3; ++call) {
        for (const std::string& path : {"/keep/" + std::to_string(call), "/items/" + std::to_string(call)}) {
            SCOPED_TRACE(path);
            const auto result = send(path);
            ++requests;
            if (path.starts_with("/keep")) {
                refusedInARow = result.status == 500 ? refusedInARow + 1 : 0;
                if (result.status == 200) ++keptSteps;
            }
            if (result.status == 200) continue;
            ASSERT_EQ(result.status, 500) << result.error;
            std::smatch parts;
            long kept = 0;
            long bound = 0;
            if (std::regex_match(result.body, parts, refusedText)) {
                kept = std::stol(parts[1]);
                bound = std::stol(parts[3]);
                // In whole megabytes, rounded down.
                EXPECT_GE(kept + std::stol(parts[2]) + 1, bound) << "the step does not fit: " << result.body;
            } else {
                ASSERT_TRUE(std::regex_match(result.body, parts, stoppedText)) << result.body.substr(0, 300);
                kept = std::stol(parts[2]);
                bound = std::stol(parts[1]);
            }
            EXPECT_GT(kept * 2, bound) << "most of the share: " << result.body;
            // What it holds once what the call let go is collected: every step it kept, the last
            // one too, and little else (not the garbage of the rewrites between them).
            const double keptMegabytes = keptSteps * 50 * 1.048576;
            EXPECT_GE(kept, keptMegabytes) << keptSteps << " steps kept: " << result.body;
            EXPECT_LT(kept, keptMegabytes + 30) << keptSteps << " steps kept: " << result.body;
        }
    }
    ASSERT_EQ(refusedInARow, 3) << "the script came to keep most of its share";

    ProgramRun other(home.path(),
                     {"-c", "b = bytearray(250 * 2**20)\nfor i in range(0, len(b), 4096): b[i] = 1\n"
                            "print('taken', flush=True)\nimport time\ntime.sleep(600)"},
                     "other.txt", {}, true, memory.processesFile(), {}, {}, {}, "python3");
    ASSERT_EQ(other.readLine(), std::optional<std::string>("taken"));
    const auto hoard = send("/hoard");
    ++requests;
    EXPECT_EQ(hoard.status, 500) << hoard.error;
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; " + std::to_string(requests) + " flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));

    const auto written = Quorvel::TolvanSession::initFromFile(sessionFile(home), Quorvel::TolvanSession::Purpose::restore);
    ASSERT_TRUE(written.flows && !written.flows->empty());
    const auto& hoarded = written.flows->back();
    EXPECT_EQ(hoarded.request.path, origin.url("/hoard"));
    const std::string errorPrefix = "[Tolvan Scripting Rule Error] ";
    ASSERT_TRUE(hoard.body.starts_with(errorPrefix)) << hoard.body;
    std::vector<std::string> logs;
    for (const auto& log : hoarded.logs) logs.push_back(log.content);
    ASSERT_EQ(logs.size(), 3u) << ::testing::PrintToString(logs);
    EXPECT_EQ(logs[0], "hoarding");
    EXPECT_EQ(logs[1], "[onRequest Exeuction Error] " + hoard.body.substr(errorPrefix.size()));
    std::smatch figures;
    ASSERT_TRUE(std::regex_match(logs[2], figures,
                                 std::regex(R"(\[Scripting Rule Restarted\] The script kept ([\d.]+) MB between calls, )"
                                            R"(more than the ([\d.]+) MB it may hold: its context was started afresh and )"
                                            R"(its globals dropped\.)")))
        << logs[2];
    EXPECT_GT(std::stod(figures[1]), std::stod(figures[2])) << logs[2];
}

// Single steps of the engine that build one huge value, each of which got the program killed in a
// 1 GiB memory group: refused before they allocate, in a call (the request answered with the
// memory error) and at a rule's top level (the rule fails to compile, the program starts). What
// the program looks at before such a step costs little beside it: the refusal comes before the
// call's time bound on a loaded machine too (a look that counted a dense split's pieces one by
// one, or a long array of texts written as JSON nearly to the bound, ended on the clock).
TEST(TolvanProgram, SingleHugeStepsAreRefusedInACallAndAtTheTopLevel) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    const GibibyteGroup memory;
    if (memory.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *memory.unavailable();
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"stringify", "var s = 'x'.repeat(2**20); var a = []; for (var i = 0; i < 900; i++) a.push(s); JSON.stringify(a).length;"},
        {"stringifyMany", "var s = 'x'.repeat(2**20); var a = []; for (var i = 0; i < 3000; i++) a.push(s); JSON.stringify(a).length;"},
        {"flattened", "var s = 'x'.repeat(900 * 2**10); for (var i = 0; i < 10; i++) s = s + s; s.indexOf('y');"},
        {"concat", "var s = 'x'.repeat(2**20); var t = s.concat.apply(s, new Array(900).fill(s)); t.indexOf('y');"},
        {"join", "new Array(900).fill('x'.repeat(2**20)).join('').indexOf('y');"},
        {"split", "'x'.repeat(100 * 2**20).split('').length;"},
        {"splitDense", "'a,'.repeat(5e7).split(',').length;"},
        {"fill", "var a = []; a.length = 120 * 2**20; a.fill(1.5).length;"},
        {"replace", "'x'.repeat(2**20).replace(/x/g, 'y'.repeat(900)).length;"},
        {"replaceAll", "'x'.repeat(2**20).replaceAll('x', function () { return 'y'.repeat(900); }).length;"},
        {"replaceGrowing", "'x'.repeat(2**20).replace(/x/g, function () { return 'y'.repeat(4096); }).length;"},
        {"resize", "var b = new ArrayBuffer(8, { maxByteLength: 2**31 }); b.resize(2**31 - 8); new Uint8Array(b).fill(1).length;"},
    };
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::never);
    std::filesystem::create_directories(dataFolder(home));
    std::string code = "function onRequest(flow) {\n  var path = String(flow.request.url);\n";
    for (const auto& [name, step] : steps) code += "  if (path.endsWith('/" + name + "')) { " + step + " }\n";
    code += "}";
    Quorvel::TolvanSession saved;
    std::vector<Quorvel::TolvanSession::Rule> rules;
    // Each step at the top level of a rule of its own, ahead of the rule that runs them in calls.
    for (const auto& [name, step] : steps) {
        rules.push_back({"Top " + name, true, Quorvel::UserFlowRuleFilter::all(), {},
                         Quorvel::TypedUserFlowRuleContent::scripting(Quorvel::ScriptingRule::Content::compile("0"))});
    }
    rules.push_back({"Steps", true, Quorvel::UserFlowRuleFilter::all(), {},
                     Quorvel::TypedUserFlowRuleContent::scripting(Quorvel::ScriptingRule::Content::compile(code))});
    saved.rules = std::move(rules);
    saved.writeToFile(sessionFile(home));
    {
        // The saved code is compiled at the start; here it only needs to be written.
        std::string document = TolvanTest::readFile(sessionFile(home));
        for (const auto& [name, step] : steps) {
            const std::string placeholder = R"("code":"0")";
            const auto at = document.find(placeholder);
            ASSERT_NE(at, std::string::npos);
            std::string escaped;
            for (char c : step) {
                if (c == '"' || c == '\\') escaped += '\\';
                escaped += c;
            }
            document.replace(at, placeholder.size(), R"("code":")" + escaped + "\"");
        }
        std::ofstream(sessionFile(home), std::ios::binary | std::ios::trunc) << document;
    }

    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, "origin " + request.target);
    });
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, memory.processesFile());
    const int port = listeningPort(run, 180s);
    ASSERT_GT(port, 0) << "the top levels did not end the start";
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        TolvanTest::CurlRequest request;
        request.url = origin.url("/" + name);
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        request.timeoutSeconds = 60;
        const auto result = TolvanTest::performCurl(request);
        ASSERT_EQ(result.status, 500) << result.error << result.body;
        EXPECT_TRUE(result.body.starts_with("[Tolvan Scripting Rule Error] RangeError: Out of memory: ") ||
                    result.body.starts_with("[Tolvan Scripting Rule Error] JavaScript execution terminated: the script took"))
            << result.body;
        ASSERT_EQ(requestThrough(port, origin, "/plain"), 200) << "the program lives on and serves";
    }
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(),
              std::optional<std::string>("Proxy stopped; " + std::to_string(2 * steps.size()) + " flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
}

namespace {

// A session's members besides its flows, as the save writes them after the flows (starting with a
// comma): a rule that answers every request with 403, a saved filter and the inspector's state.
std::string rulesFiltersAndInspector() {
    Quorvel::TolvanSession rest;
    rest.rules = std::vector<Quorvel::TolvanSession::Rule>{
        {"Block", true, Quorvel::UserFlowRuleFilter::all(), {1},
         Quorvel::TypedUserFlowRuleContent::blocking(
             Quorvel::BlockingRule::Content(Quorvel::BlockingRule::Content::BlockingBehaviour::status403))}};
    rest.filters = std::vector<Quorvel::TolvanSession::Filter>{
        {"Downloads", Quorvel::PredicateArchive::archive(Quorvel::Predicate::andPredicate({}))}};
    rest.inspectorCollapsed = std::map<std::string, bool>{{"log", true}, {"url", false}};
    const std::string document = Quorvel::sessionJSONEncoder().encode(rest);
    const std::string start = R"({"version":"1.0")";
    EXPECT_TRUE(document.starts_with(start)) << document;
    return document.substr(start.size(), document.size() - start.size() - 1);
}

} // namespace

// The ways a saved session is kept back, each through the program as a user meets it: which of its
// rules, saved filters and flows the program has after the start; the file set aside under a name
// that says why, its bytes unchanged; what the alert says; and, after a quit and a start with
// memory enough, what importing the set-aside file brings back. A session whose flows do not fit
// (refused before or while they are read) or whose last restore ended the program still gives its
// rules, saved filters and inspector state, read without its flows in little memory, and its flows
// come back whole by import; a start that ended even in that read sets the file aside unread; a
// file that cannot be decoded is moved aside as unreadable and nothing of it is used.
TEST(TolvanProgram, ASessionKeptBackKeepsItsRulesAndItsFlowsComeBackByImport) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    constexpr int downloads = 32;
    constexpr std::size_t body = std::size_t(5) << 20;
    const std::string members = rulesFiltersAndInspector();
    QTemporaryDir files;
    const std::filesystem::path whole = files.filePath(QStringLiteral("whole.tlvs")).toStdString();
    const std::filesystem::path cut = files.filePath(QStringLiteral("cut.tlvs")).toStdString();
    writeDownloads(whole, downloads, body, false, 0, members);
    writeDownloads(cut, downloads, body, false, 1, members);

    const TolvanTest::MemoryGroup top("tolvan-test");
    // What the program takes empty, for a limit that leaves it room to run but none for the flows.
    const std::uintmax_t emptyPeak = top.unavailable() ? 0 : emptyProgramPeak(top);
    ASSERT_TRUE(top.unavailable() || emptyPeak > 0) << "the program did not run empty";

    enum class Way { tooLarge, endedInRestore, endedWithoutFlows, notDecodable };
    const std::string wayBack = " To bring its flows back when more memory is free, import that file (File > Import...) "
                                "or open it with Tolvan.";
    struct Row {
        const char* what;
        Way way;
        const std::filesystem::path& file;
        bool rulesKept;
        const char* asideName;
    } rows[] = {
        {"flows too large for the memory limit", Way::tooLarge, whole, true, "session (not restored "},
        {"a start after one that ended in its restore", Way::endedInRestore, whole, true, "session (not restored "},
        {"a start after one that ended reading it without flows", Way::endedWithoutFlows, whole, false,
         "session (not restored "},
        {"a file that cannot be decoded", Way::notDecodable, cut, false, "session (unreadable "},
    };
    // A row that fails stops there, and the next still runs.
    const auto check = [&](const Row& row) {
        QTemporaryDir home;
        setListenPort(home, 0);
        setAutosave(home, Quorvel::AutosaveSession::always);
        std::filesystem::create_directories(dataFolder(home));
        const std::filesystem::path session = sessionFile(home);
        std::filesystem::copy_file(row.file, session);
        const std::string before = fileFingerprint(session);
        const std::filesystem::path errors = home.filePath(QStringLiteral("stderr.txt")).toStdString();

        if (row.way == Way::endedInRestore) {
            ProgramRun killed(home.path(), {}, "killed.txt");
            ASSERT_TRUE(waitUntilOpen(killed, session));
            killed.signal(SIGKILL); // as the kernel's out-of-memory killer would
            EXPECT_EQ(killed.waitForExit(), std::optional<int>(128 + SIGKILL));
        } else if (row.way == Way::endedWithoutFlows) {
            // As such a start leaves the mark; a start killed in that read is timed too finely to be sure.
            TolvanTest::writeFile(dataFolder(home) / "session.tlvs.restoring",
                                  *Quorvel::SessionAutosave::restoreMark(session,
                                                                         Quorvel::SessionAutosave::Step::withoutFlows));
        }

        // The start that keeps the session back.
        const std::uintmax_t limit = emptyPeak + (std::uintmax_t(32) << 20);
        std::optional<TolvanTest::MemoryGroup> limited;
        if (row.way == Way::tooLarge) {
            limited.emplace(top, "limited");
            ASSERT_FALSE(limited->unavailable()) << *limited->unavailable();
            ASSERT_TRUE(limited->setLimit(limit));
        }
        TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
        {
            ProgramRun run(home.path(), {}, "stderr.txt", {}, true, limited ? limited->processesFile() : std::filesystem::path());
            const int port = listeningPort(run, 120s);
            ASSERT_GT(port, 0) << "exit " << run.waitForExit().value_or(-1) << ": " << TolvanTest::readFile(errors);
            EXPECT_EQ(requestThrough(port, origin, "/after"), row.rulesKept ? 403 : 200) << "the saved rule is in force";
            run.signal(SIGTERM);
            EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 1 flow recorded")) << "none of its flows";
            EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
        }
        limited.reset();

        const auto aside = filesIn(dataFolder(home), "session (");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(aside[0].filename().string().starts_with(row.asideName)) << aside[0];
        EXPECT_EQ(aside[0].extension(), ".tlvs");
        EXPECT_EQ(fileFingerprint(aside[0]), before) << "moved whole, never changed";
        EXPECT_FALSE(std::filesystem::exists(dataFolder(home) / "session.tlvs.restoring"));

        // The alert, as the program logs it (Qt may say things of its own besides).
        std::string said = saidBesidesTheDisplayNote(errors);
        said = said.substr(0, said.find('\n') + 1);
        const std::string file = "\"" + session.string() + "\"";
        const std::string setAside = "\"" + aside[0].string() + "\"";
        switch (row.way) {
        case Way::tooLarge: {
            const std::string start = "tolvan: The flows of the saved session were not restored. The file is too large to "
                                      "open: reading it needs about ";
            const std::string end = " are available. The session's rules, saved filters and inspector state were "
                                    "restored. The file " + file + " was set aside whole as " + setAside + "." + wayBack +
                                    "\n";
            ASSERT_TRUE(said.starts_with(start) && said.ends_with(end)) << said;
            // The figures in megabytes, the need above what is there, which the limit holds.
            const std::string figures = said.substr(start.size(), said.size() - start.size() - end.size());
            const auto and_ = figures.find(" MB of memory, and ");
            ASSERT_NE(and_, std::string::npos) << figures;
            ASSERT_TRUE(figures.ends_with(" MB")) << figures;
            const double available = std::stod(figures.substr(and_ + 19));
            EXPECT_GT(std::stod(figures.substr(0, and_)), available) << figures;
            EXPECT_LE(available, std::ceil(static_cast<double>(limit) / 1e6)) << figures << " in a limit of " << limit;
            break;
        }
        case Way::endedInRestore:
            EXPECT_EQ(said, "tolvan: The flows of the saved session were not restored. The last start of Tolvan ended "
                            "while it restored the flows, perhaps for want of memory. The session's rules, saved filters "
                            "and inspector state were restored. The file " + file + " was set aside whole as " + setAside +
                                "." + wayBack + "\n");
            break;
        case Way::endedWithoutFlows:
            EXPECT_EQ(said, "tolvan: The saved session could not be restored. The last start of Tolvan ended while it "
                            "read the file, even without its flows, perhaps for want of memory. The file " + file +
                                " was set aside whole as " + setAside + "; Tolvan starts with an empty session." + wayBack +
                                "\n");
            break;
        case Way::notDecodable:
            EXPECT_EQ(said, "tolvan: The saved session could not be restored. The file " + file +
                                " cannot be decoded: The given data was not valid JSON. It was moved aside as " +
                                setAside + "; Tolvan starts with an empty session.\n");
            break;
        }

        // What the quit saved: the rules, saved filters and inspector state when they were restored,
        // and the one new flow.
        const auto saved = Quorvel::TolvanSession::initFromFile(session, Quorvel::TolvanSession::Purpose::restore);
        EXPECT_EQ(savedFlows(saved), (std::vector<std::pair<std::int64_t, std::string>>{{1, origin.url("/after")}}));
        EXPECT_EQ(saved.rules && saved.rules->size() == 1 && saved.rules->front().name == "Block", row.rulesKept);
        EXPECT_EQ(saved.filters && saved.filters->size() == 1 && saved.filters->front().name == "Downloads", row.rulesKept);
        const auto collapsed = saved.inspectorCollapsed.value_or(std::map<std::string, bool>{});
        EXPECT_EQ(collapsed.contains("log") && collapsed.at("log"), row.rulesKept) << "the log section stays collapsed";

        // With memory enough, the set-aside file opened: all its flows, after the one kept.
        {
            ProgramRun run(home.path(), {aside[0].string()}, "imported.txt");
            ASSERT_GT(listeningPort(run, 120s), 0);
            run.signal(SIGTERM);
            EXPECT_EQ(run.readLine(), row.way == Way::notDecodable
                                             ? "Proxy stopped; 1 flow recorded"
                                             : "Proxy stopped; " + std::to_string(1 + downloads) + " flows recorded");
            EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
        }
        const std::string importSaid = saidBesidesTheDisplayNote(home.filePath(QStringLiteral("imported.txt")).toStdString());
        if (row.way == Way::notDecodable) {
            EXPECT_NE(importSaid.find(aside[0].string() + ": The given data was not valid JSON."), std::string::npos)
                << importSaid;
            return;
        }
        EXPECT_EQ(importSaid.find("tolvan: "), std::string::npos) << "the session restores whole: " << importSaid;
        const auto afterImport = Quorvel::TolvanSession::initFromFile(session);
        ASSERT_TRUE(afterImport.flows);
        ASSERT_EQ(afterImport.flows->size(), std::size_t(1 + downloads));
        for (int i = 0; i < downloads; ++i) {
            const auto& flow = (*afterImport.flows)[std::size_t(1 + i)];
            EXPECT_EQ(flow.request.path, "http://downloads.test/" + std::to_string(i));
            EXPECT_EQ(flow.originFileName, aside[0].string());
            ASSERT_TRUE(flow.response && flow.response->message.body);
            EXPECT_EQ(flow.response->message.body->data.size(), body);
        }
        EXPECT_EQ(fileFingerprint(aside[0]), before) << "importing leaves the file as it is";
    };
    bool limitUntested = false;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.way == Way::tooLarge && top.unavailable()) {
            limitUntested = true;
            continue;
        }
        check(row);
    }
    if (limitUntested) GTEST_SKIP() << "no memory control groups for the row under a limit: " << *top.unavailable();
}

// SIGTERM while the session is read: the program stops reading and leaves at once, without
// writing the session back, which stays as it was.
namespace {

// The number at the start of `text` after `prefix` in the file, once the file holds it.
std::optional<long long> numberAfter(const std::filesystem::path& file, const std::string& prefix) {
    const std::string text = TolvanTest::readFile(file);
    const auto at = text.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    return std::atoll(text.c_str() + at + prefix.size());
}

// Bytes that no coding shrinks, the same for the same seed.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

} // namespace

// Recording under a memory limit, as a desktop's slice or a container's group sets it: several
// times the limit in bodies, downloads and uploads from several clients at once, then a flood of
// small exchanges past what even their flows can take. The program lives and every client gets
// its whole answer; every exchange is either recorded or counted as not recorded; the notice is
// told once and goes when memory is free again (the limit raised); a request afterwards is kept
// whole; SIGTERM saves the session, and the next start in the same group comes up with its flows.
TEST(TolvanProgram, RecordsUnderAMemoryLimitWithoutBeingKilled) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    const TolvanTest::MemoryGroup top("tolvan-test");
    if (top.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *top.unavailable();
    const TolvanTest::MemoryGroup group(top, "recording");
    ASSERT_FALSE(group.unavailable()) << *group.unavailable();
    constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;
    constexpr std::uintmax_t limit = 512 * MiB;
    ASSERT_TRUE(group.setLimit(limit));

    constexpr std::size_t bodySize = 2 * MiB;
    const std::string download = randomBytes(bodySize, 49);
    TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest& request) {
        if (request.target.starts_with("/download")) return TolvanTest::Reply::fixed(200, download);
        if (request.target.starts_with("/upload")) return TolvanTest::Reply::fixed(200, std::to_string(request.body.size()));
        return TolvanTest::Reply::fixed(200, "small " + request.target);
    });
    origin.setKeepsBodies(false);

    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    const std::filesystem::path errors = home.filePath(QStringLiteral("stderr.txt")).toStdString();
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, group.processesFile());
    const int port = listeningPort(run, 120s);
    ASSERT_GT(port, 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    std::atomic<long long> exchanges{0};
    std::atomic<long long> wrongAnswers{0};

    // Bodies: three times the limit, four clients each downloading and uploading in turn.
    constexpr int clients = 4;
    const int rounds = static_cast<int>(3 * limit / (2 * bodySize * clients)) + 1;
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            for (int round = 0; round < rounds; ++round) {
                const std::string name = std::to_string(client) + "-" + std::to_string(round);
                TolvanTest::CurlRequest get;
                get.url = origin.url("/download/" + name);
                get.proxy = proxy;
                get.timeoutSeconds = 60;
                const auto got = TolvanTest::performCurl(get);
                if (got.status != 200 || got.body != download) ++wrongAnswers;
                TolvanTest::CurlRequest post = get;
                post.url = origin.url("/upload/" + name);
                post.method = "POST";
                post.body = download;
                const auto sent = TolvanTest::performCurl(post);
                if (sent.status != 200 || sent.body != std::to_string(bodySize)) ++wrongAnswers;
                exchanges += 2;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrongAnswers, 0) << "every download and upload whole";
    EXPECT_TRUE(waitForText(errors, "tolvan: Memory is short, so new flows are recorded without their bodies"))
        << saidBesidesTheDisplayNote(errors);

    // A flood of small exchanges with heads of a few kilobytes, 50 at a time, well past what
    // their flows can take between the two margins.
    const std::string padding(4096, 'p');
    constexpr int flood = 24000;
    for (int start = 0; start < flood; start += 2000) {
        std::vector<TolvanTest::CurlRequest> batch;
        for (int i = start; i < start + 2000; ++i) {
            TolvanTest::CurlRequest request;
            request.url = origin.url("/small/" + std::to_string(i));
            request.proxy = proxy;
            request.headers = {"X-Padding: " + padding};
            batch.push_back(std::move(request));
        }
        const auto results = TolvanTest::performCurlAtOnce(batch, 50);
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (results[i].status != 200 || results[i].body != "small " + batch[i].url.substr(origin.url().size() - 1)) {
                ++wrongAnswers;
            }
        }
        exchanges += static_cast<long long>(results.size());
    }
    EXPECT_EQ(wrongAnswers, 0) << "every small exchange answered whole";
    ASSERT_EQ(::kill(run.pid(), 0), 0) << "the program lives";
    EXPECT_EQ(requestThrough(port, origin, "/during"), 200) << "a request while memory is short is served";
    ++exchanges;
    EXPECT_EQ(TolvanTest::readFile(errors).find("Memory is free again"), std::string::npos);

    // Memory free again (the limit raised): the notice goes by itself, saying how many exchanges
    // were not recorded, and bodies are kept.
    ASSERT_TRUE(group.setLimit(4096 * MiB));
    const std::string freeAgain = "tolvan: Memory is free again: new flows are recorded with their bodies.";
    ASSERT_TRUE(waitForText(errors, freeAgain)) << saidBesidesTheDisplayNote(errors);
    const long long unrecorded = numberAfter(errors, freeAgain + " ").value_or(0);
    EXPECT_GT(unrecorded, 0) << "the flood went past what flows can take: " << saidBesidesTheDisplayNote(errors);
    TolvanTest::CurlRequest after;
    after.url = origin.url("/download/after");
    after.proxy = proxy;
    EXPECT_EQ(TolvanTest::performCurl(after).body, download);
    ++exchanges;
    const std::string said = TolvanTest::readFile(errors);
    EXPECT_EQ(said.find("Memory is short"), said.rfind("Memory is short")) << "told once: " << said;

    run.signal(SIGTERM);
    const auto stopped = run.readLine(120s);
    ASSERT_TRUE(stopped && stopped->starts_with("Proxy stopped; ")) << stopped.value_or("(nothing)");
    const long long recorded = std::atoll(stopped->c_str() + std::string("Proxy stopped; ").size());
    EXPECT_EQ(recorded + unrecorded, exchanges.load()) << "every exchange recorded or counted";
    EXPECT_EQ(run.waitForExit(120s), std::optional<int>(0));

    // The session as saved, read a flow at a time: bodies not kept are marked, and the last
    // flow's is there whole.
    long long saved = 0;
    long long notKept = 0;
    nlohmann::json last;
    Quorvel::JSONStreamRead read;
    read.arrayPath = {"flows"};
    read.keep = [](std::size_t, std::string_view) { return false; };
    read.element = [&](nlohmann::json& flow, const Quorvel::JSONValueReader&) {
        ++saved;
        if (flow["response"]["message"].value("bodyNotKept", false)) ++notKept;
        last = std::move(flow);
    };
    Quorvel::readJSONFile(sessionFile(home), read);
    EXPECT_EQ(saved, recorded);
    EXPECT_GT(notKept, 0);
    EXPECT_EQ(last["request"]["path"], after.url);
    EXPECT_EQ(last["response"]["message"]["body"]["data"],
              CoreTolvan::base64Encode(std::vector<std::uint8_t>(download.begin(), download.end())));

    // The next start in the same group, under the same limit, has them all.
    ASSERT_TRUE(group.setLimit(limit));
    ProgramRun again(home.path(), {}, "stderr.txt", {}, true, group.processesFile());
    ASSERT_GT(listeningPort(again, 120s), 0);
    EXPECT_EQ(TolvanTest::readFile(errors).find("The file is too large to open"), std::string::npos);
    again.signal(SIGTERM);
    EXPECT_EQ(again.readLine(120s), std::optional<std::string>("Proxy stopped; " + std::to_string(recorded) + " flows recorded"))
        << saidBesidesTheDisplayNote(errors);
    EXPECT_EQ(again.waitForExit(120s), std::optional<int>(0));
}

// A session saved at quit in a 512 MiB memory group comes back at the next start in that group:
// a WebSocket of 1,200 small messages each way through the proxy, then 2 MiB downloads until
// bodies are no longer kept, then SIGTERM. What the restore measures over the first flows holds
// what is made once for the first elements of a kind, several times what the rest of the file
// keeps for its size: it reckons with what the whole file takes, not with its first flows. The
// same file in a group too small for it is still refused before it can take too much, and set
// aside.
TEST(TolvanProgram, ASessionWithAWebSocketSavedInAMemoryGroupComesBackInIt) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    const TolvanTest::MemoryGroup top("tolvan-test");
    if (top.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *top.unavailable();
    const TolvanTest::MemoryGroup group(top, "websocket");
    ASSERT_FALSE(group.unavailable()) << *group.unavailable();
    constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;
    ASSERT_TRUE(group.setLimit(512 * MiB));

    constexpr std::size_t bodySize = 2 * MiB;
    const std::string download = randomBytes(bodySize, 53);
    TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest&) {
        return TolvanTest::Reply::fixed(200, download, {{"Content-Type", "application/octet-stream"}});
    });
    origin.setKeepsBodies(false);
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    const std::filesystem::path errors = home.filePath(QStringLiteral("stderr.txt")).toStdString();
    const std::string stoppedWith = "Proxy stopped; ";
    long long recorded = 0;
    {
        ProgramRun run(home.path(), {}, "stderr.txt", {}, true, group.processesFile());
        const int port = listeningPort(run, 120s);
        ASSERT_GT(port, 0);
        {
            TolvanTest::WebSocketRelayPeer server(TolvanTest::webSocketRelayPeerScript(), {"server"});
            const std::uint16_t serverPort = server.waitForPort();
            ASSERT_NE(serverPort, 0);
            TolvanTest::WebSocketRelayPeer client(
                TolvanTest::webSocketRelayPeerScript(),
                {"client", "ws://127.0.0.1:" + std::to_string(serverPort) + "/socket", "--proxy", std::to_string(port)});
            ASSERT_TRUE(client.waitFor("open"));
            ASSERT_TRUE(client.waitFor("message")); // the server's welcome
            for (int i = 0; i < 1200; ++i) client.send({{"send", "message " + std::to_string(i)}});
            for (int i = 0; i < 1200; ++i) ASSERT_TRUE(client.waitFor("message")) << "echo " << i;
            client.send({{"close", 1000}, {"reason", "done"}});
            ASSERT_TRUE(client.waitFor("close"));
        }
        const std::string shortNotice = "tolvan: Memory is short, so new flows are recorded without their bodies";
        for (int downloads = 0; TolvanTest::readFile(errors).find(shortNotice) == std::string::npos; ++downloads) {
            ASSERT_LT(downloads, 400) << "bodies are still kept: " << saidBesidesTheDisplayNote(errors);
            ASSERT_EQ(requestThrough(port, origin, "/kept/" + std::to_string(downloads)), 200);
        }
        for (int i = 0; i < 10; ++i) ASSERT_EQ(requestThrough(port, origin, "/not-kept/" + std::to_string(i)), 200);
        run.signal(SIGTERM);
        const auto stopped = run.readLine(120s);
        ASSERT_TRUE(stopped && stopped->starts_with(stoppedWith)) << stopped.value_or("(nothing)");
        recorded = std::atoll(stopped->c_str() + stoppedWith.size());
        ASSERT_EQ(run.waitForExit(120s), std::optional<int>(0));
    }

    // The session as saved: the WebSocket's messages in its first flow, bodies not kept at its end.
    std::size_t messages = 0;
    long long notKept = 0;
    Quorvel::JSONStreamRead read;
    read.arrayPath = {"flows"};
    read.keep = [](std::size_t, std::string_view) { return false; };
    read.element = [&](nlohmann::json& flow, const Quorvel::JSONValueReader&) {
        if (flow["response"].contains("webSocket")) messages += flow["response"]["webSocket"]["messages"].size();
        if (flow["response"]["message"].value("bodyNotKept", false)) ++notKept;
    };
    Quorvel::readJSONFile(sessionFile(home), read);
    EXPECT_GE(messages, std::size_t(2400));
    EXPECT_GE(notKept, 10);

    // The next start in the same group has them all, twice.
    std::uintmax_t peak = 0;
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ProgramRun again(home.path(), {}, "stderr.txt", {}, true, group.processesFile());
        ASSERT_GT(listeningPort(again, 120s), 0) << saidBesidesTheDisplayNote(errors);
        peak = std::max(peak, settledPeak(again.pid()));
        again.signal(SIGTERM);
        ASSERT_EQ(again.readLine(120s), std::optional<std::string>(stoppedWith + std::to_string(recorded) + " flows recorded"))
            << saidBesidesTheDisplayNote(errors);
        EXPECT_EQ(again.waitForExit(120s), std::optional<int>(0));
        EXPECT_EQ(TolvanTest::readFile(errors).find("The file is too large to open"), std::string::npos)
            << saidBesidesTheDisplayNote(errors);
        EXPECT_TRUE(filesIn(dataFolder(home), "session (not restored ").empty());
    }

    // Too small a group for it: refused, the program starts empty and lives, the file set aside.
    std::printf("restored %lld flows in 512 MiB, peak %ju MiB\n", recorded, peak / MiB);
    ASSERT_TRUE(group.setLimit(peak * 8 / 10));
    ProgramRun small(home.path(), {}, "stderr.txt", {}, true, group.processesFile());
    ASSERT_GT(listeningPort(small, 120s), 0) << saidBesidesTheDisplayNote(errors);
    small.signal(SIGTERM);
    EXPECT_EQ(small.readLine(120s), std::optional<std::string>(stoppedWith + "0 flows recorded"));
    EXPECT_EQ(small.waitForExit(120s), std::optional<int>(0));
    EXPECT_NE(TolvanTest::readFile(errors).find("The file is too large to open: reading it needs about "), std::string::npos)
        << saidBesidesTheDisplayNote(errors);
    EXPECT_FALSE(filesIn(dataFolder(home), "session (not restored ").empty()) << "the session was set aside";
}

namespace {

// Whether the process runs: one the kernel killed stays a zombie until it is waited for.
bool running(pid_t pid) {
    const std::string stat = TolvanTest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// The program in a 512 MiB memory group with the stream threshold raised to 600 MB, saving its
// session at quit, and a local origin of patterned bodies of 500 MB.
struct LargeBodiesRun {
    static constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;
    static constexpr std::uint64_t size = 500'000'000;
    inline static const std::string sizeText = std::to_string(size);
    // The line the flow of such a body has in its log.
    inline static const std::string why = "[Streamed for Want of Memory] The ";

    // Why no memory group can be made here at all; why this one could not be, or the program
    // did not start.
    std::optional<std::string> unavailable;
    std::optional<std::string> failure;
    std::optional<TolvanTest::MemoryGroup> top, group;
    TolvanTest::PatternOrigin origin;
    QTemporaryDir home;
    std::filesystem::path errors;
    std::optional<ProgramRun> run;
    std::string proxy;

    // With `tls` the origin speaks HTTPS, which the program trusts without checking.
    explicit LargeBodiesRun(const std::string& name, std::uintmax_t limit = 512 * MiB, double streamMB = 600,
                            bool tls = false)
        : origin(tls) {
        top.emplace("tolvan-test");
        if (top->unavailable()) {
            unavailable = *top->unavailable();
            return;
        }
        group.emplace(*top, name);
        if (group->unavailable()) {
            failure = *group->unavailable();
            return;
        }
        if (!group->setLimit(limit)) {
            failure = "the group's limit cannot be set";
            return;
        }
        setListenPort(home, 0);
        setAutosave(home, Quorvel::AutosaveSession::always);
        Quorvel::Settings settings(home.filePath(QStringLiteral(".config/Tolvan/Tolvan.conf")));
        settings.setValue(Quorvel::DefaultsKeys::proxyStreamMB, streamMB);
        settings.setValue(Quorvel::DefaultsKeys::proxyVerifyUpstreamCert, !tls);
        errors = home.filePath(QStringLiteral("stderr.txt")).toStdString();
        run.emplace(home.path(), std::vector<std::string>{}, "stderr.txt", std::string(), true,
                    group->processesFile());
        const int port = listeningPort(*run, 120s);
        if (port <= 0) failure = "the program did not start: " + said();
        proxy = "http://127.0.0.1:" + std::to_string(port);
    }

    bool alive() const { return running(run->pid()); }
    std::string said() const { return saidBesidesTheDisplayNote(errors); }
    // The program's root, which clients of intercepted tunnels trust.
    std::string rootFile() const { return home.filePath(QStringLiteral(".mitmproxy/Tolvan CA-ca.pem")).toStdString(); }

    // The flows of the session saved at quit, by path below the origin.
    std::multimap<std::string, nlohmann::json> savedFlows() const {
        std::multimap<std::string, nlohmann::json> saved;
        Quorvel::JSONStreamRead read;
        read.arrayPath = {"flows"};
        read.keep = [](std::size_t, std::string_view) { return false; };
        read.element = [&](nlohmann::json& flow, const Quorvel::JSONValueReader&) {
            const std::string path = flow["request"]["path"];
            saved.emplace(path.substr(path.find('/', 7)), std::move(flow));
        };
        Quorvel::readJSONFile(sessionFile(home), read);
        return saved;
    }

    static std::string logged(const nlohmann::json& flow) {
        std::string lines;
        for (const auto& log : flow["logs"]) lines += log["content"].get<std::string>() + "\n";
        return lines;
    }
};

} // namespace

// With the stream threshold raised to 600 MB, in a 512 MiB memory group: two 500 MB downloads at
// once (one with its length, one chunked) and one that inflates from gzip to 500 MB each go on as
// they come, since holding them whole would take the program past what it may hold. Every client
// gets every byte, the program lives, and a quit in the middle of another download ends it
// cleanly. The session saved then has each of those flows as streamed, saying why.
TEST(TolvanProgram, DownloadsTooLargeToHoldWholeGoOnAsTheyComeInAMemoryGroup) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    LargeBodiesRun large("large-downloads");
    if (large.unavailable) GTEST_SKIP() << "no memory control groups for the test: " << *large.unavailable;
    ASSERT_FALSE(large.failure) << *large.failure;
    constexpr auto MiB = LargeBodiesRun::MiB;
    const auto& sizeText = LargeBodiesRun::sizeText;

    auto download = [&](const std::string& path, bool zeros = false) {
        return std::async(std::launch::async, [&, path, zeros] {
            return TolvanTest::downloadPatterned(large.origin.url(path), large.proxy, zeros, zeros ? "gzip" : "");
        });
    };
    auto expectWhole = [&](const TolvanTest::PatternedResult& got, const std::string& what) {
        EXPECT_EQ(got.code, 0) << what << ": " << got.error;
        EXPECT_EQ(got.status, 200) << what;
        EXPECT_EQ(got.bytes, LargeBodiesRun::size) << what;
        EXPECT_FALSE(got.wrong) << what << ": wrong byte at " << got.wrong.value_or(0);
    };
    {
        auto withLength = download("/length/" + sizeText);
        auto chunked = download("/chunked/" + sizeText);
        expectWhole(withLength.get(), "the download with its length");
        expectWhole(chunked.get(), "the chunked download");
    }
    ASSERT_TRUE(large.alive()) << "the program lives: " << large.said();
    expectWhole(download("/gzip/" + sizeText, true).get(), "the download that inflates");
    ASSERT_TRUE(large.alive()) << "the program lives: " << large.said();
    const std::uintmax_t peak = statusBytes(large.run->pid(), "VmHWM");
    std::printf("peak resident memory through three 500 MB downloads in 512 MiB: %ju MiB\n", peak / MiB);
    EXPECT_LT(peak, 512 * MiB);

    // A quit while a download is under way.
    std::atomic<std::uint64_t> received{0};
    auto slow = std::async(std::launch::async, [&] {
        return TolvanTest::downloadPatterned(large.origin.url("/slow/" + sizeText), large.proxy, false, "", &received);
    });
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (received < 20 * MiB && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GE(received, 20 * MiB);
    large.run->signal(SIGTERM);
    EXPECT_EQ(large.run->readLine(120s), std::optional<std::string>("Proxy stopped; 4 flows recorded")) << large.said();
    EXPECT_EQ(large.run->waitForExit(120s), std::optional<int>(0));
    EXPECT_NE(slow.get().code, 0) << "the download was cut short";

    // Each flow as saved: streamed, saying why; the one under way at the quit failed.
    const auto saved = large.savedFlows();
    EXPECT_EQ(saved.size(), 4u);
    for (const std::string kind : {"length", "chunked", "gzip"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(saved.count("/" + kind + "/" + sizeText), 1u);
        const auto& flow = saved.find("/" + kind + "/" + sizeText)->second;
        EXPECT_EQ(flow["response"]["message"]["body"]["type"], "streamed");
        EXPECT_NE(LargeBodiesRun::logged(flow).find(LargeBodiesRun::why + "response body"), std::string::npos)
            << LargeBodiesRun::logged(flow);
    }
    ASSERT_EQ(saved.count("/slow/" + sizeText), 1u);
    EXPECT_TRUE(saved.find("/slow/" + sizeText)->second.contains("error"));
}

// A 500 MB answer inside an intercepted tunnel, with the stream threshold raised above it, in a
// 1 GiB memory group: it is held whole, as over plain HTTP, and goes to the client a piece at a
// time from where the flow keeps it, rather than copied whole on its way into TLS (four times
// its size, which got the program killed). The client gets every byte, and the program lives.
TEST(TolvanProgram, AnInterceptedAnswerHeldWholeCostsAboutItsOwnSizeInAMemoryGroup) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    constexpr auto MiB = LargeBodiesRun::MiB;
    LargeBodiesRun large("large-intercepted", 1024 * MiB, 3000, true);
    if (large.unavailable) GTEST_SKIP() << "no memory control groups for the test: " << *large.unavailable;
    ASSERT_FALSE(large.failure) << *large.failure;

    const auto got = TolvanTest::downloadPatterned(large.origin.url("/length/" + LargeBodiesRun::sizeText), large.proxy,
                                                   false, "", nullptr, 600, large.rootFile());
    EXPECT_EQ(got.code, 0) << got.error;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.bytes, LargeBodiesRun::size);
    EXPECT_FALSE(got.wrong) << "wrong byte at " << got.wrong.value_or(0);
    ASSERT_TRUE(large.alive()) << "the program lives: " << large.said();
    const std::uintmax_t peak = statusBytes(large.run->pid(), "VmHWM");
    std::printf("peak resident memory through a 500 MB intercepted answer held whole: %ju MiB\n", peak / MiB);
    EXPECT_LT(peak, LargeBodiesRun::size + 256 * MiB);

    large.run->signal(SIGTERM);
    EXPECT_EQ(large.run->readLine(120s), std::optional<std::string>("Proxy stopped; 1 flow recorded")) << large.said();
    EXPECT_EQ(large.run->waitForExit(120s), std::optional<int>(0));
}

// The same for two 500 MB uploads at once, with a length and chunked: each goes to the server as
// the client sends it, which gets every byte; the program lives, and the flows saved at quit have
// their request bodies as not kept, saying why, and their answers.
TEST(TolvanProgram, UploadsTooLargeToHoldWholeGoOnAsTheyComeInAMemoryGroup) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    LargeBodiesRun large("large-uploads");
    if (large.unavailable) GTEST_SKIP() << "no memory control groups for the test: " << *large.unavailable;
    ASSERT_FALSE(large.failure) << *large.failure;

    auto upload = [&](bool chunked) {
        return std::async(std::launch::async, [&, chunked] {
            return TolvanTest::uploadPatterned(large.origin.url("/upload"), large.proxy, LargeBodiesRun::size, chunked);
        });
    };
    auto withLength = upload(false);
    auto chunked = upload(true);
    for (auto* got : {&withLength, &chunked}) {
        const auto result = got->get();
        EXPECT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.answer, LargeBodiesRun::sizeText + " patterned");
    }
    ASSERT_TRUE(large.alive()) << "the program lives: " << large.said();
    const std::uintmax_t peak = statusBytes(large.run->pid(), "VmHWM");
    std::printf("peak resident memory through two 500 MB uploads in 512 MiB: %ju MiB\n", peak / LargeBodiesRun::MiB);
    EXPECT_LT(peak, 512 * LargeBodiesRun::MiB);

    large.run->signal(SIGTERM);
    EXPECT_EQ(large.run->readLine(120s), std::optional<std::string>("Proxy stopped; 2 flows recorded")) << large.said();
    EXPECT_EQ(large.run->waitForExit(120s), std::optional<int>(0));
    const auto saved = large.savedFlows();
    ASSERT_EQ(saved.count("/upload"), 2u);
    for (auto [at, end] = saved.equal_range("/upload"); at != end; ++at) {
        const auto& flow = at->second;
        EXPECT_EQ(flow["request"]["message"].value("bodyNotKept", false), true);
        EXPECT_NE(LargeBodiesRun::logged(flow).find(LargeBodiesRun::why + "request body"), std::string::npos)
            << LargeBodiesRun::logged(flow);
        EXPECT_FALSE(flow.contains("error")) << flow.value("error", std::string());
    }
}

namespace {

const std::filesystem::path drivenProgram = std::filesystem::path(TOLVAN_BINARY_DIR) / "tolvan_driven";

// What the process holds resident, from its status file; 0 when it cannot be read.
std::uintmax_t residentOf(pid_t pid) {
    const std::string status = TolvanTest::readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    if (at == std::string::npos) return 0;
    return std::uintmax_t(std::atoll(status.c_str() + at + 6)) * 1024;
}

std::size_t occurrences(const std::filesystem::path& file, const std::string& text) {
    const std::string said = TolvanTest::readFile(file);
    std::size_t count = 0;
    for (auto at = said.find(text); at != std::string::npos; at = said.find(text, at + text.size())) ++count;
    return count;
}

// One command to the window of the driven program (tests/Support/Driven), and its answer.
std::string drive(ProgramRun& run, const QTemporaryDir& home, const std::string& command) {
    std::ofstream(home.filePath(QStringLiteral("driver-commands")).toStdString()) << command << '\n';
    return run.readLine(120s).value_or("(no answer to " + command + ")");
}

// The command asked again until the window answers `expected`, or the last answer: the window
// hears of a flow after its client does (the proxy's reports reach it in batches, at most one a
// frame), so a question asked as the answer arrives may come before the batch that holds it.
std::string driveUntil(ProgramRun& run, const QTemporaryDir& home, const std::string& command,
                       const std::string& expected, std::chrono::milliseconds timeout = TolvanTest::eventTimeout) {
    std::string answer;
    eventually(
        [&] {
            answer = drive(run, home, command);
            return answer == expected;
        },
        timeout);
    return answer;
}

// The driven program's answer to a command, past the status lines the program prints meanwhile
// ("Proxy stopped", "Proxy listening on port N"), which are added to `said`.
std::string driveAmid(ProgramRun& run, const QTemporaryDir& home, const std::string& command,
                      std::vector<std::string>* said = nullptr) {
    std::string line = drive(run, home, command);
    while (line.starts_with("Proxy ")) {
        if (said) said->push_back(line);
        line = run.readLine(120s).value_or("(no answer to " + command + ")");
    }
    return line;
}

// A rules file in the home folder of one scripting rule over every flow, as Rules > Export writes it.
std::filesystem::path writeScriptRulesFile(const QTemporaryDir& home, const std::string& code) {
    const nlohmann::json rule = {{"name", "Script"},
                                 {"isEnabled", true},
                                 {"filter", {{"type", "all"}}},
                                 {"flowIds", nlohmann::json::array()},
                                 {"ruleContent", {{"type", "scripting"}, {"content", {{"code", code}}}}}};
    const std::filesystem::path file = home.filePath(QStringLiteral("rules.json")).toStdString();
    std::ofstream(file) << nlohmann::json{{"version", "1.0"}, {"rules", nlohmann::json::array({rule})}}.dump();
    return file;
}

} // namespace

// A 250 MB text upload held at a breakpoint in a 512 MiB memory group, continued from its window
// as it came: it goes on with the bytes the program holds, not copies of them made for the answer
// (which took the program past its group's limit, and got it killed), and the server gets every
// byte.
TEST(TolvanProgram, AHeldUploadContinuedUneditedGoesOnWithoutACopyInAMemoryGroup) {
    if (!std::filesystem::exists(drivenProgram)) GTEST_SKIP() << "this build has no window (TOLVAN_BUILD_UI=OFF)";
    const TolvanTest::MemoryGroup top("tolvan-test");
    if (top.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *top.unavailable();
    const TolvanTest::MemoryGroup group(top, "held-upload");
    ASSERT_FALSE(group.unavailable()) << *group.unavailable();
    ASSERT_TRUE(group.setLimit(512 * LargeBodiesRun::MiB));
    QTemporaryDir home;
    setListenPort(home, 0);
    std::filesystem::create_directories(dataFolder(home));
    const nlohmann::json rule = {{"name", "Hold"},
                                 {"isEnabled", true},
                                 {"filter", {{"type", "all"}}},
                                 {"flowIds", nlohmann::json::array()},
                                 {"ruleContent",
                                  {{"type", "breakpoint"}, {"content", {{"breaksOnRequest", true}, {"breaksOnResponse", false}}}}}};
    std::ofstream(sessionFile(home)) << nlohmann::json{{"version", "1.0"}, {"rules", nlohmann::json::array({rule})}}.dump();
    TolvanTest::PatternOrigin origin;
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, group.processesFile(), {}, {}, {}, drivenProgram);
    const int port = listeningPort(run, 120s);
    ASSERT_GT(port, 0);

    constexpr std::uint64_t size = 250'000'000;
    auto upload = std::async(std::launch::async, [&] {
        return TolvanTest::uploadPatterned(origin.url("/upload-text"), "http://127.0.0.1:" + std::to_string(port), size,
                                           false, 600, true);
    });
    ASSERT_TRUE(eventually([&] { return drive(run, home, "continue") == "continued"; }, 120s)) << "the upload was never held";
    const auto result = upload.get();
    EXPECT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.answer, std::to_string(size) + " patterned");
    ASSERT_TRUE(running(run.pid())) << "the program lives: " << saidBesidesTheDisplayNote(home.filePath(QStringLiteral("stderr.txt")).toStdString());
    run.signal(SIGTERM);
    const auto stopped = run.readLine(120s);
    EXPECT_TRUE(stopped && stopped->starts_with("Proxy stopped; ")) << stopped.value_or("(nothing)");
    EXPECT_EQ(run.waitForExit(120s), std::optional<int>(0));
}

// Four 100 MB uploads echoed back through a scripting rule that only reads the status, in a 1 GiB
// memory group with the stream threshold above them, each followed by Clear Flows: the program
// comes back within some tens of megabytes of where it started, as it does without the rule. The
// objects of the calls held both bodies of every exchange until the engine happened to collect its
// garbage: 83 MB grew to 886 MB with no flow left.
TEST(TolvanProgram, ClearFlowsGivesBackTheBodiesAScriptWasHanded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps freed blocks of its own, which no Clear Flows gives back";
#endif
    if (!std::filesystem::exists(drivenProgram)) GTEST_SKIP() << "this build has no window (TOLVAN_BUILD_UI=OFF)";
    const TolvanTest::MemoryGroup top("tolvan-scripts");
    if (top.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *top.unavailable();
    const TolvanTest::MemoryGroup group(top, "program");
    ASSERT_FALSE(group.unavailable()) << *group.unavailable();
    ASSERT_TRUE(group.setLimit(std::uintmax_t(1) << 30));
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::never);
    {
        Quorvel::Settings settings(home.filePath(QStringLiteral(".config/Tolvan/Tolvan.conf")));
        settings.setValue(Quorvel::DefaultsKeys::proxyStreamMB, 2000.0);
    }
    std::filesystem::create_directories(dataFolder(home));
    Quorvel::TolvanSession saved;
    saved.rules = std::vector<Quorvel::TolvanSession::Rule>{
        {"Status", true, Quorvel::UserFlowRuleFilter::all(), {},
         Quorvel::TypedUserFlowRuleContent::scripting(
             Quorvel::ScriptingRule::Content::compile("var seen; function onResponse(flow) { seen = flow.response.statusCode; }"))}};
    saved.writeToFile(sessionFile(home));
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, request.body, {{"Content-Type", "application/octet-stream"}});
    });
    origin.setKeepsBodies(false);
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, group.processesFile(), {}, {}, {}, drivenProgram);
    const int port = listeningPort(run, 120s);
    ASSERT_GT(port, 0);
    const auto echo = [&](std::string body) {
        TolvanTest::CurlRequest request;
        request.url = origin.url("/echo");
        request.method = "POST";
        request.headers = {"Content-Type: application/octet-stream", "Expect:"};
        request.body = std::move(body);
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        request.timeoutSeconds = 300;
        const auto result = TolvanTest::performCurl(request);
        return std::pair{result.status, result.body.size()};
    };
    // The script's context made, and the window's first flow shown.
    ASSERT_EQ(echo("small"), (std::pair{200L, std::size_t(5)}));
    ASSERT_EQ(driveUntil(run, home, "clear", "cleared"), "cleared");
    const std::uintmax_t started = statusBytes(run.pid(), "VmRSS");
    constexpr std::size_t size = 100'000'000;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("upload " + std::to_string(i));
        ASSERT_EQ(echo(std::string(size, char('a' + i))), (std::pair{200L, size}));
        ASSERT_TRUE(eventually([&] { return drive(run, home, "last").starts_with("last /echo "); }, 60s));
        ASSERT_EQ(drive(run, home, "clear"), "cleared");
    }
    constexpr std::uintmax_t margin = std::uintmax_t(60) << 20;
    EXPECT_TRUE(eventually([&] { return statusBytes(run.pid(), "VmRSS") < started + margin; }, 60s))
        << "from " << started / (1 << 20) << " MiB to " << statusBytes(run.pid(), "VmRSS") / (1 << 20) << " MiB";
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(120s), std::optional<std::string>("Proxy stopped; 0 flows recorded"));
    EXPECT_EQ(run.waitForExit(120s), std::optional<int>(0));
}

// The session saved at quit in a 512 MiB memory group, of a recording that holds a 130 MB body
// (the stream threshold raised above it) and 2 MiB downloads until bodies are no longer kept, and
// a HAR file exported there: the save needs memory for a piece of a body, not for a body, so
// SIGTERM ends the program by itself, the session holds every flow with the bodies it kept, and no
// temporary file is left behind. Both open again in a new 512 MiB group, as the saved session, as
// a session file on the command line and as the HAR file: each body is decoded into its place as
// it is read, so opening them takes about what the flows took live, not their text beside them.
TEST(TolvanProgram, WhatWasSavedAndExportedInAMemoryGroupOpensAgainInANewOneOfTheSameSize) {
    if (!std::filesystem::exists(drivenProgram)) GTEST_SKIP() << "this build has no window (TOLVAN_BUILD_UI=OFF)";
    const TolvanTest::MemoryGroup top("tolvan-test");
    if (top.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *top.unavailable();
    constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;
    constexpr std::uintmax_t limit = 512 * MiB;

    const std::string large = randomBytes(130'000'000, 61);
    const std::string download = randomBytes(2 * MiB, 67);
    TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, request.target == "/large" ? large : download,
                                        {{"Content-Type", "application/octet-stream"}});
    });
    origin.setKeepsBodies(false);
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    {
        Quorvel::Settings settings(home.filePath(QStringLiteral(".config/Tolvan/Tolvan.conf")));
        settings.setValue(Quorvel::DefaultsKeys::proxyStreamMB, 300.0);
        settings.setValue(Quorvel::DefaultsKeys::harExportVersion, std::int64_t(1));
        settings.setValue(Quorvel::DefaultsKeys::harExportIncludingBinary, true);
    }
    const std::filesystem::path errors = home.filePath(QStringLiteral("stderr.txt")).toStdString();
    const std::filesystem::path har = home.filePath(QStringLiteral("recorded.har")).toStdString();
    const std::string stoppedWith = "Proxy stopped; ";
    const std::string largeURL = origin.url("/large");
    long long recorded = 0;
    {
        const TolvanTest::MemoryGroup group(top, "recording");
        ASSERT_FALSE(group.unavailable()) << *group.unavailable();
        ASSERT_TRUE(group.setLimit(limit));
        ProgramRun run(home.path(), {}, "stderr.txt", {}, true, group.processesFile(), {}, {}, {}, drivenProgram);
        const int port = listeningPort(run, 120s);
        ASSERT_GT(port, 0);
        TolvanTest::CurlRequest get;
        get.url = largeURL;
        get.proxy = "http://127.0.0.1:" + std::to_string(port);
        get.timeoutSeconds = 120;
        const auto got = TolvanTest::performCurl(get);
        ASSERT_EQ(got.status, 200);
        ASSERT_TRUE(got.body == large);
        const std::string shortNotice = "tolvan: Memory is short, so new flows are recorded without their bodies";
        for (int downloads = 0; TolvanTest::readFile(errors).find(shortNotice) == std::string::npos; ++downloads) {
            ASSERT_LT(downloads, 400) << "bodies are still kept: " << saidBesidesTheDisplayNote(errors);
            ASSERT_EQ(requestThrough(port, origin, "/kept/" + std::to_string(downloads)), 200);
        }
        for (int i = 0; i < 5; ++i) ASSERT_EQ(requestThrough(port, origin, "/not-kept/" + std::to_string(i)), 200);
        // Exported once the window has the last flow, as a user sees it before exporting.
        ASSERT_TRUE(eventually([&] { return drive(run, home, "last") == "last /not-kept/4 not kept"; }, 60s));
        ASSERT_EQ(drive(run, home, "export-har " + har.string()), "exported");
        run.signal(SIGTERM);
        const auto stopped = run.readLine(120s);
        ASSERT_TRUE(stopped && stopped->starts_with(stoppedWith))
            << stopped.value_or("(nothing)") << ", exit " << run.waitForExit(120s).value_or(-1);
        recorded = std::atoll(stopped->c_str() + stoppedWith.size());
        ASSERT_EQ(run.waitForExit(120s), std::optional<int>(0));
    }
    EXPECT_EQ(filesIn(dataFolder(home), "session.tlvs.").size(), 0u) << "no temporary file is left behind";

    // The session as saved: every flow, the large body whole, the last bodies not kept.
    long long saved = 0;
    long long notKept = 0;
    bool largeWhole = false;
    const std::string largeBase64 = CoreTolvan::base64Encode(large);
    Quorvel::JSONStreamRead read;
    read.arrayPath = {"flows"};
    read.keep = [](std::size_t, std::string_view) { return false; };
    read.element = [&](nlohmann::json& flow, const Quorvel::JSONValueReader&) {
        ++saved;
        const auto& message = flow["response"]["message"];
        if (message.value("bodyNotKept", false)) ++notKept;
        if (flow["request"]["path"] == largeURL) largeWhole = message["body"]["data"] == largeBase64;
    };
    Quorvel::readJSONFile(sessionFile(home), read);
    EXPECT_EQ(saved, recorded);
    EXPECT_TRUE(largeWhole);
    EXPECT_GE(notKept, 5);
    const std::filesystem::path session = home.filePath(QStringLiteral("recorded.tlvs")).toStdString();
    std::filesystem::copy_file(sessionFile(home), session);

    // Each in a new group of the same size: all the flows, the program alive.
    const std::string restored = stoppedWith + std::to_string(recorded) + " flows recorded";
    struct Start {
        const char* what;
        bool autosaved;
        std::vector<std::string> files;
    } starts[] = {
        {"the session saved at quit", true, {}},
        {"the session as a file on the command line", false, {session.string()}},
        {"the HAR file exported there", false, {har.string()}},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.what);
        const TolvanTest::MemoryGroup group(top, "opening");
        ASSERT_FALSE(group.unavailable()) << *group.unavailable();
        ASSERT_TRUE(group.setLimit(limit));
        if (!start.autosaved) std::filesystem::remove(sessionFile(home));
        std::filesystem::resize_file(errors, 0);
        ProgramRun again(home.path(), start.files, "stderr.txt", {}, true, group.processesFile());
        ASSERT_GT(listeningPort(again, 120s), 0) << saidBesidesTheDisplayNote(errors);
        const std::uintmax_t peak = settledPeak(again.pid());
        again.signal(SIGTERM);
        EXPECT_EQ(again.readLine(120s), std::optional<std::string>(restored)) << saidBesidesTheDisplayNote(errors);
        EXPECT_EQ(again.waitForExit(120s), std::optional<int>(0));
        EXPECT_EQ(TolvanTest::readFile(errors).find("too large"), std::string::npos) << saidBesidesTheDisplayNote(errors);
        EXPECT_TRUE(filesIn(dataFolder(home), "session (not restored ").empty());
        std::printf("%s: %lld flows in 512 MiB, peak %ju MiB\n", start.what, recorded, peak / MiB);
    }
}

// Freeing memory from the window while it is short, in a 512 MiB memory group: 2 MiB downloads
// until bodies are no longer kept, then the oldest flows (kept with their bodies) selected with
// Home and Shift+Down and deleted with the Delete key, then Clear Flows. The deletion gives their
// memory back; the Clear gives back the rest, the notice goes and a later download is kept whole.
// A second round leaves the empty program near where the first left it.
TEST(TolvanProgram, DeletingAndClearingFlowsInTheWindowGiveMemoryBackAndRecordingResumes) {
    if (!std::filesystem::exists(drivenProgram)) GTEST_SKIP() << "this build has no window (TOLVAN_BUILD_UI=OFF)";
    const TolvanTest::MemoryGroup top("tolvan-test");
    if (top.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *top.unavailable();
    const TolvanTest::MemoryGroup group(top, "deleting");
    ASSERT_FALSE(group.unavailable()) << *group.unavailable();
    constexpr std::uintmax_t MiB = std::uintmax_t(1) << 20;
    ASSERT_TRUE(group.setLimit(512 * MiB));

    constexpr std::size_t bodySize = 2 * MiB;
    const std::string download = randomBytes(bodySize, 52);
    TolvanTest::OriginServer origin([&](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, download); });
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::never);
    const std::filesystem::path errors = home.filePath(QStringLiteral("stderr.txt")).toStdString();
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, group.processesFile(), {}, {}, {}, drivenProgram);
    const int port = listeningPort(run, 120s);
    ASSERT_GT(port, 0);
    auto get = [&](const std::string& path) {
        TolvanTest::CurlRequest request;
        request.url = origin.url(path);
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        request.timeoutSeconds = 60;
        const auto got = TolvanTest::performCurl(request);
        ASSERT_EQ(got.status, 200) << path;
        ASSERT_TRUE(got.body == download) << path << ": the answer whole";
    };
    const std::string shortNotice = "tolvan: Memory is short, so new flows are recorded without their bodies";
    const std::string freeNotice = "tolvan: Memory is free again";
    const pid_t pid = run.pid();
    const std::uintmax_t started = residentOf(pid);
    std::uintmax_t firstEmpty = 0;

    for (int round = 1; round <= 2; ++round) {
        const std::string name = "/" + std::to_string(round);
        int downloads = 0;
        while (occurrences(errors, shortNotice) < std::size_t(round)) {
            ASSERT_LT(downloads, 400) << "bodies are still kept: " << saidBesidesTheDisplayNote(errors);
            ASSERT_NO_FATAL_FAILURE(get(name + "/kept/" + std::to_string(downloads++)));
        }
        for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(get(name + "/not-kept/" + std::to_string(i)));
        ASSERT_NO_FATAL_FAILURE(get(name + "/not-kept/last"));
        const std::string lastNotKept = "last " + name + "/not-kept/last not kept";
        ASSERT_EQ(driveUntil(run, home, "last", lastNotKept), lastNotKept);

        // The oldest half of those kept with their bodies, selected and deleted in the window.
        const int deleted = downloads / 2;
        const std::uintmax_t beforeDelete = residentOf(pid);
        ASSERT_EQ(drive(run, home, "select " + std::to_string(deleted)), "selected " + std::to_string(deleted));
        ASSERT_EQ(drive(run, home, "delete"), "deleted, " + std::to_string(downloads + 11 - deleted) + " listed");
        EXPECT_TRUE(eventually([&] { return residentOf(pid) + deleted * bodySize / 2 < beforeDelete; }, TolvanTest::eventTimeout))
            << "round " << round << ": " << beforeDelete / MiB << " MiB before deleting " << deleted << " flows, "
            << residentOf(pid) / MiB << " MiB after";

        // The rest with Clear Flows: memory free again, the notice goes and bodies are kept.
        const std::uintmax_t beforeClear = residentOf(pid);
        ASSERT_EQ(drive(run, home, "clear"), "cleared");
        EXPECT_TRUE(eventually([&] { return occurrences(errors, freeNotice) >= std::size_t(round); }, TolvanTest::eventTimeout))
            << "round " << round << ": " << beforeClear / MiB << " MiB before the Clear, " << residentOf(pid) / MiB
            << " MiB after: " << saidBesidesTheDisplayNote(errors);
        const std::uintmax_t kept = std::uintmax_t(downloads - deleted) * bodySize;
        std::uintmax_t empty = residentOf(pid);
        EXPECT_TRUE(eventually(
            [&] {
                empty = residentOf(pid);
                return empty + kept / 2 < beforeClear;
            },
            TolvanTest::eventTimeout))
            << "round " << round << ": " << beforeClear / MiB << " MiB before the Clear, " << empty / MiB << " MiB after";
        // Memory goes on falling for a while after the first reading below that: the bounds are
        // waited for, as a reading taken earlier in one round than in the other would differ.
        EXPECT_TRUE(eventually(
            [&] {
                empty = residentOf(pid);
                return empty < started + 96 * MiB && (round == 1 || empty < firstEmpty + 32 * MiB);
            },
            TolvanTest::eventTimeout))
            << "started at " << started / MiB << " MiB, empty after the first round at " << firstEmpty / MiB
            << " MiB, after round " << round << " at " << empty / MiB << " MiB";
        if (round == 1) {
            // Its lowest within a few seconds, as the second round's is looked for.
            const auto settle = std::chrono::steady_clock::now() + 3s;
            firstEmpty = empty;
            while (std::chrono::steady_clock::now() < settle) {
                std::this_thread::sleep_for(100ms);
                firstEmpty = std::min(firstEmpty, residentOf(pid));
            }
        }
        std::printf("round %d: %ju MiB with bodies, %ju after deleting %d of %d kept, %ju after the Clear (%ju at the start)\n",
                    round, beforeDelete / MiB, beforeClear / MiB, deleted, downloads, empty / MiB, started / MiB);
        ASSERT_NO_FATAL_FAILURE(get(name + "/after"));
        const std::string lastKept = "last " + name + "/after " + std::to_string(bodySize);
        EXPECT_EQ(driveUntil(run, home, "last", lastKept), lastKept) << "kept whole";
        ASSERT_EQ(drive(run, home, "clear"), "cleared");
    }

    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(120s), std::optional<std::string>("Proxy stopped; 0 flows recorded"));
    EXPECT_EQ(run.waitForExit(120s), std::optional<int>(0));
}

TEST(TolvanProgram, AQuitDuringTheRestoreLeavesSoonAndTheSessionAsItWas) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    writeRestoreThatTakesAWhile(home);
    const std::string before = fileFingerprint(sessionFile(home));

    ProgramRun run(home.path());
    ASSERT_TRUE(waitUntilOpen(run, sessionFile(home)));
    const auto beforeSignal = processorTimeOf(run.pid());
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), std::nullopt) << "it stopped reading, and the proxy it never started has no closing line";
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
    // Reading the whole file and writing it again takes several times as long. In processor time,
    // which a busy machine does not stretch as it does the clock's.
    EXPECT_LT(run.processorTime() - beforeSignal, 3s);
    EXPECT_EQ(fileFingerprint(sessionFile(home)), before);
    EXPECT_EQ(filesIn(dataFolder(home), "session"), std::vector{sessionFile(home)}) << "nothing set aside, nothing left behind";
    const std::string errors = TolvanTest::readFile(home.filePath(QStringLiteral("stderr.txt")).toStdString());
    EXPECT_NE(errors.find("asked to quit while it restored the saved session"), std::string::npos) << errors;
}

namespace {

// The test's own side (origins and clients) needs a few thousand descriptors.
bool raiseOwnDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) return false;
    limit.rlim_cur = std::max(limit.rlim_cur, wanted);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

} // namespace

// Most desktops start a program with a limit of 1024 open files. Under it (the hard limit too,
// so that the program cannot raise it), requests to a couple of thousand sites, plain and through
// intercepted tunnels, are all answered; the connections kept for later requests stay well
// below the limit; and once the sites close those connections, the program lets them go.
TEST(TolvanProgram, UnderALimitOf1024OpenFilesServesThousandsOfSitesAndLetsClosedConnectionsGo) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    if (!raiseOwnDescriptorLimit(16384)) GTEST_SKIP() << "the test's own side cannot have 16384 descriptors here";
    constexpr int sitesPerKind = 1000;
    constexpr int clients = 16;

    auto answer = [](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, "site " + request.header("Host").value_or("?"));
    };
    TolvanTest::OriginServer plain(answer);
    TolvanTest::OriginServer secure(answer, true);
    QTemporaryDir home;
    setListenPort(home, 0);
    {
        Quorvel::Settings settings(home.filePath(QStringLiteral(".config/Tolvan/Tolvan.conf")));
        settings.setValue(Quorvel::DefaultsKeys::proxyVerifyUpstreamCert, false); // the origin's is self-signed
    }
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, {}, "ulimit -n 1024");
    ASSERT_TRUE(run.started());
    const int port = listeningPort(run); // the first start makes the root authority
    ASSERT_GT(port, 0);
    const std::string limits = TolvanTest::readFile("/proc/" + std::to_string(run.pid()) + "/limits");
    ASSERT_NE(limits.find("Max open files            1024                 1024"), std::string::npos) << limits;

    // Names under .localhost reach the loopback address, each a site of its own for the proxy.
    auto request = [&](int site, bool tunnel) {
        const auto& origin = tunnel ? secure : plain;
        const std::string host = (tunnel ? "t" : "d") + std::to_string(site) + ".localhost:" + std::to_string(origin.port());
        TolvanTest::CurlRequest request;
        request.url = (tunnel ? "https://" : "http://") + host + "/";
        request.proxy = "http://127.0.0.1:" + std::to_string(port);
        request.tunnel = tunnel;
        request.insecure = true;
        const auto result = TolvanTest::performCurl(request);
        if (result.status == 200 && result.body == "site " + host) return std::string();
        return request.url + ": " + std::to_string(result.status) + " " + result.error + " " + result.body.substr(0, 100);
    };
    // What the program holds once it has served both kinds, before and after their sites closed
    // the connections it kept.
    ASSERT_EQ(request(0, false), "");
    ASSERT_EQ(request(0, true), "");
    plain.closeIdleConnections();
    secure.closeIdleConnections();
    const auto settled = std::chrono::steady_clock::now() + 20s;
    while (TolvanTest::closeWaitCount(run.pid()) > 0 && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(100ms);
    }
    const std::size_t atRest = TolvanTest::openDescriptorCount(run.pid());

    std::atomic<bool> loading{true};
    std::atomic<std::size_t> mostDescriptors{0};
    std::thread watcher([&] {
        while (loading) {
            mostDescriptors = std::max(mostDescriptors.load(), TolvanTest::openDescriptorCount(run.pid()));
            std::this_thread::sleep_for(10ms);
        }
    });
    std::atomic<int> next{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            for (int i; (i = next++) < 2 * sitesPerKind;) {
                if (auto failure = request(1 + i / 2, i % 2 == 1); !failure.empty()) {
                    std::lock_guard lock(failuresMutex);
                    failures.push_back(std::move(failure));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    loading = false;
    watcher.join();

    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << 2 * sitesPerKind << " failed, the first: "
                                  << failures.front();
    // Kept connections (at most 256) and the requests under way, besides what the program holds at rest.
    EXPECT_LE(mostDescriptors.load(), atRest + 400) << "at rest: " << atRest;

    // As a site's keep-alive time runs out, it closes the connection; the program lets it go
    // within seconds, without another request to make it look.
    plain.closeIdleConnections();
    secure.closeIdleConnections();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((TolvanTest::closeWaitCount(run.pid()) > 0 || TolvanTest::openDescriptorCount(run.pid()) > atRest + 8) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(TolvanTest::closeWaitCount(run.pid()), 0u);
    EXPECT_LE(TolvanTest::openDescriptorCount(run.pid()), atRest + 8) << "at rest: " << atRest;

    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), "Proxy stopped; " + std::to_string(2 * sitesPerKind + 2) + " flows recorded");
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
}

// Started with a desktop's soft limit of 1024 open files, the program takes what the hard limit allows.
TEST(TolvanProgram, RaisesItsSoftLimitOfOpenFilesToTheHardOne) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 1024) GTEST_SKIP() << "the hard limit here is " << own.rlim_max;
    QTemporaryDir home;
    setListenPort(home, 0);
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, {}, "ulimit -S -n 1024");
    ASSERT_GT(listeningPort(run), 0);
    const std::string limits = TolvanTest::readFile("/proc/" + std::to_string(run.pid()) + "/limits");
    const std::string raised = std::to_string(std::min<rlim_t>(own.rlim_max, 1 << 20));
    EXPECT_NE(limits.find("Max open files            " + raised), std::string::npos) << limits;
    run.signal(SIGTERM);
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
}

namespace {

// Answers a WebSocket upgrade and then holds the connection.
TolvanTest::Reply upgradeAnswer(const TolvanTest::ReceivedRequest& request) {
    return TolvanTest::Reply::raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " +
                                      CoreTolvan::WebSocketHandshake::acceptKey(request.header("Sec-WebSocket-Key").value_or("")) +
                                      "\r\n\r\n",
                                  TolvanTest::Reply::End::hold);
}

} // namespace

// A name whose first address drops connection attempts (IPv6 here) and whose second takes them
// (IPv4), for a WebSocket upstream and for a tunnel that is not decrypted: the program starts on
// the second address a moment after the first, instead of waiting minutes for the first to give
// up. The name is made in a hosts file of the program's own, in a mount namespace of its own.
TEST(TolvanProgram, ANameWhoseFirstAddressDropsConnectionAttemptsIsReachedThroughTheNextAtOnce) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    if (std::system("unshare -m sh -c 'mount --make-rprivate / && mount --bind /etc/hosts /etc/hosts' 2>/dev/null") != 0) {
        GTEST_SKIP() << "no mount namespace of its own can be made here (unshare -m needs root)";
    }
    TolvanTest::OriginServer webSocketOrigin(upgradeAnswer);
    TolvanTest::EchoServer echo;
    TolvanTest::DroppingListener droppedWebSocket(AF_INET6, webSocketOrigin.port());
    TolvanTest::DroppingListener droppedEcho(AF_INET6, echo.port());
    ASSERT_TRUE(droppedWebSocket.dropping() && droppedEcho.dropping()) << "a full listen queue should drop connection attempts";

    QTemporaryDir home;
    setListenPort(home, 0);
    const std::string hosts = home.filePath(QStringLiteral("hosts")).toStdString();
    std::ofstream(hosts) << "::1 dropper.test\n127.0.0.1 dropper.test\n";
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, {},
                   "mount --make-rprivate / && mount --bind '" + hosts + "' /etc/hosts", {"unshare", "-m"});
    ASSERT_TRUE(run.started());
    const int port = listeningPort(run);
    ASSERT_GT(port, 0);

    {
        const std::string authority = "dropper.test:" + std::to_string(webSocketOrigin.port());
        TolvanTest::RawClient client(static_cast<std::uint16_t>(port));
        ASSERT_TRUE(client.send("GET ws://" + authority + "/chat HTTP/1.1\r\nHost: " + authority +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
        const auto answer = client.readUntil("\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << (answer.empty() ? "no answer within 10 s" : answer);
    }
    {
        TolvanTest::RawClient client(static_cast<std::uint16_t>(port));
        const std::string target = "dropper.test:" + std::to_string(echo.port());
        ASSERT_TRUE(client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
        EXPECT_TRUE(client.readUntil("\r\n\r\n").starts_with("HTTP/1.1 200"));
        ASSERT_TRUE(client.send("not HTTP, relayed as it is\n"));
        const auto echoed = client.readUntil("\n");
        EXPECT_EQ(echoed, "not HTTP, relayed as it is\n") << "nothing echoed within 10 s";
    }
    run.signal(SIGTERM);
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
}

namespace {

// The program's settings for a run under a hard limit of 300 open files: the origins' certificates
// are self-signed, and flows are kept at quit without asking.
void prepareForFewOpenFiles(const QTemporaryDir& home) {
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    Quorvel::Settings settings(home.filePath(QStringLiteral(".config/Tolvan/Tolvan.conf")));
    settings.setValue(Quorvel::DefaultsKeys::proxyVerifyUpstreamCert, false);
    settings.setValue(Quorvel::DefaultsKeys::suppressGuideAlert, std::optional<bool>(true));
}

const std::string limitOf300 = "ulimit -n 300";

bool runsUnder300OpenFiles(const ProgramRun& run) {
    const std::string limits = TolvanTest::readFile("/proc/" + std::to_string(run.pid()) + "/limits");
    return limits.find("Max open files            300                  300") != std::string::npos;
}

// A request through the proxy to the site `name` under .localhost of the TLS `origin`, in an
// intercepted tunnel; empty when the site's own answer came back, else what came instead.
std::string visitIntercepted(int port, const TolvanTest::OriginServer& origin, const std::string& name) {
    const std::string host = name + ".localhost:" + std::to_string(origin.port());
    TolvanTest::CurlRequest request;
    request.url = "https://" + host + "/";
    request.proxy = "http://127.0.0.1:" + std::to_string(port);
    request.tunnel = true;
    request.insecure = true;
    const auto result = TolvanTest::performCurl(request);
    if (result.status == 200 && result.body == "site " + host) return {};
    return host + ": " + std::to_string(result.status) + " " + result.error + " " + result.body.substr(0, 100);
}

TolvanTest::Reply siteAnswer(const TolvanTest::ReceivedRequest& request) {
    return TolvanTest::Reply::fixed(200, "site " + request.header("Host").value_or("?"));
}

} // namespace

// Under a hard limit of 300 open files, bursts of 50 clients, each burst to a new intercepted site
// whose origin keeps idle connections open, as many do for minutes: the connections kept for the
// earlier sites give way, and every burst is served whole. With no traffic after, the kept
// connections are closed once idle for their bound (shortened here from two minutes), and the
// program holds what it held at rest.
TEST(TolvanProgram, UnderALimitOf300OpenFilesKeptConnectionsGiveWayToNewClientsAndCloseWhenIdle) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    if (!raiseOwnDescriptorLimit(4096)) GTEST_SKIP() << "the test's own side cannot have 4096 descriptors here";
    TolvanTest::OriginServer origin(siteAnswer, true);
    QTemporaryDir home;
    prepareForFewOpenFiles(home);
    {
        Quorvel::Settings settings(home.filePath(QStringLiteral(".config/Tolvan/Tolvan.conf")));
        settings.setValue(Quorvel::DefaultsKeys::proxyKeptConnectionIdleSeconds, std::int64_t(5));
    }
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, {}, limitOf300);
    const int port = listeningPort(run);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(runsUnder300OpenFiles(run));
    ASSERT_EQ(visitIntercepted(port, origin, "first"), "");
    origin.closeIdleConnections();
    const auto settled = std::chrono::steady_clock::now() + 20s;
    while (TolvanTest::closeWaitCount(run.pid()) > 0 && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(100ms);
    }
    const std::size_t atRest = TolvanTest::openDescriptorCount(run.pid());

    constexpr int bursts = 8;
    constexpr int clients = 50;
    for (int burst = 0; burst < bursts; ++burst) {
        std::mutex failuresMutex;
        std::vector<std::string> failures;
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                if (auto failure = visitIntercepted(port, origin, "burst" + std::to_string(burst)); !failure.empty()) {
                    std::lock_guard lock(failuresMutex);
                    failures.push_back(std::move(failure));
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_TRUE(failures.empty()) << "burst " << burst << ": " << failures.size() << " of " << clients
                                      << " failed, the first: " << failures.front() << "\n"
                                      << saidBesidesTheDisplayNote(home.filePath(QStringLiteral("stderr.txt")).toStdString());
    }
    EXPECT_GT(origin.openConnectionCount(), 0u) << "the origin keeps connections open";

    // Nothing more comes: the idle connections go, and with them the descriptors.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (TolvanTest::openDescriptorCount(run.pid()) > atRest + 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_LE(TolvanTest::openDescriptorCount(run.pid()), atRest + 4) << "at rest: " << atRest;
    EXPECT_EQ(origin.openConnectionCount(), 0u);

    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), "Proxy stopped; " + std::to_string(bursts * clients + 1) + " flows recorded");
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
}

namespace {

// An X server of the test's own on a free display, when Xvfb is installed.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int n = 150;
        while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
               std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
            ++n;
        }
        name_ = ":" + std::to_string(n);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> words = {"Xvfb", name_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (pid_ > 0 && !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ready_ = pid_ > 0 && std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n));
    }
    ~VirtualDisplay() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    // Runs an xdotool command line on this display; what it printed, none when it failed.
    std::optional<std::string> xdotool(const std::string& arguments) const {
        FILE* pipe = ::popen(("DISPLAY=" + name_ + " timeout 20 xdotool " + arguments + " 2>/dev/null").c_str(), "r");
        if (!pipe) return std::nullopt;
        std::string said;
        char chunk[256];
        while (std::fgets(chunk, sizeof chunk, pipe)) said += chunk;
        return ::pclose(pipe) == 0 ? std::optional<std::string>(said) : std::nullopt;
    }

private:
    pid_t pid_ = -1;
    std::string name_;
    bool ready_ = false;
};

// Connections to the proxy that send nothing, held until the test ends; those the program refuses
// are answered and closed by it.
std::vector<int> holdClientConnections(int port, int count) {
    std::vector<int> held;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        held.push_back(fd);
    }
    return held;
}

} // namespace

// Under a hard limit of 300 open files, with more clients connected than the program takes, a
// reserve of descriptors stays free for the rest of the program: on X, opening a menu (the toolkit
// draws it in a shared memory segment, passed as a descriptor) leaves the window working, and
// SIGTERM saves the session and ends the program, on X and offscreen alike.
TEST(TolvanProgram, UnderALimitOf300OpenFilesWithEveryClientSlotTakenTheWindowWorksAndSIGTERMSaves) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    if (!raiseOwnDescriptorLimit(4096)) GTEST_SKIP() << "the test's own side cannot have 4096 descriptors here";
    for (const bool onX : {false, true}) {
        SCOPED_TRACE(onX ? "on an X display" : "offscreen");
        std::optional<VirtualDisplay> display;
        if (onX) {
            display.emplace();
            if (!display->ready()) {
                std::cout << "[  SKIPPED ] the X part: no X server could be started (Xvfb is not installed)\n";
                continue;
            }
        }
        TolvanTest::OriginServer origin(siteAnswer);
        QTemporaryDir home;
        prepareForFewOpenFiles(home);
        ProgramRun run(home.path(), {}, "stderr.txt", {}, true, {}, limitOf300, {}, onX ? display->name() : "");
        const int port = listeningPort(run);
        ASSERT_GT(port, 0);
        ASSERT_TRUE(runsUnder300OpenFiles(run));
        ASSERT_EQ(requestThrough(port, origin, "/recorded"), 200);

        std::vector<int> held = holdClientConnections(port, 330);
        ASSERT_EQ(held.size(), 330u);
        // Those the program takes are taken, the rest answered and closed.
        std::this_thread::sleep_for(2s);
        EXPECT_LE(TolvanTest::openDescriptorCount(run.pid()), 300u - 64) << "no reserve was kept";

        if (onX) {
            // The File menu, at the start of the menu bar, is a window of its own beside the main one.
            ASSERT_TRUE(display->xdotool("search --sync --onlyvisible --name '^Tolvan$' mousemove --window %1 24 12 click 1"))
                << "the main window did not show";
            auto visibleWindows = [&] {
                const std::string ids = display->xdotool("search --onlyvisible --classname '^tolvan$'").value_or("");
                return std::count(ids.begin(), ids.end(), '\n');
            };
            const auto shown = std::chrono::steady_clock::now() + 10s;
            while (visibleWindows() < 2 && std::chrono::steady_clock::now() < shown) std::this_thread::sleep_for(100ms);
            EXPECT_GE(visibleWindows(), 2) << "no menu showed";
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(run.waitForExit(0ms), std::nullopt)
                << "the program ended: " << TolvanTest::readFile(home.filePath(QStringLiteral("stderr.txt")).toStdString());
            display->xdotool("key Escape");
        }

        run.signal(SIGTERM);
        EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 1 flow recorded"))
            << saidBesidesTheDisplayNote(home.filePath(QStringLiteral("stderr.txt")).toStdString());
        EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
        for (int fd : held) ::close(fd);
        if (!std::filesystem::exists(sessionFile(home))) {
            ADD_FAILURE() << "no session was saved";
            continue;
        }
        const auto session = Quorvel::TolvanSession::initFromFile(sessionFile(home));
        EXPECT_EQ(savedFlows(session), (std::vector<std::pair<std::int64_t, std::string>>{{1, origin.url("/recorded")}}));
    }
}

// A rule whose top level never comes back from a regular expression's match, imported from the
// Rules menu after the listen switch stopped and started the proxy: the import is answered a grace
// past the top level's bound, the window answers on, and the rule's first call says it was
// stopped, once. After any stop of the proxy, the watch took a top level for a call whose exchange
// the stop had ended and never answered it: the window waited for it for good.
TEST(TolvanProgram, AStuckTopLevelImportedAfterTheProxyWasStoppedIsAnsweredWithinItsBound) {
    if (!std::filesystem::exists(drivenProgram)) GTEST_SKIP() << "this build has no window (TOLVAN_BUILD_UI=OFF)";
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::never);
    std::filesystem::create_directories(dataFolder(home));
    const auto rules = writeScriptRulesFile(
        home, "function onRequest(flow) { flow.log('ran'); }\n/a*a*a*a*a*a*b/.test('a'.repeat(300));");
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, {}, {}, {}, {}, drivenProgram);
    ASSERT_GT(listeningPort(run, 60s), 0);
    std::vector<std::string> said;
    ASSERT_EQ(driveAmid(run, home, "listen", &said), "stopped");
    ASSERT_EQ(driveAmid(run, home, "listen", &said), "listening");
    ASSERT_FALSE(said.empty());
    const std::string listening = "Proxy listening on port ";
    ASSERT_TRUE(said.back().starts_with(listening)) << said.back();
    const int port = std::stoi(said.back().substr(listening.size()));

    const auto importStarted = std::chrono::steady_clock::now();
    EXPECT_EQ(driveAmid(run, home, "import-rules " + rules.string()), "imported, 1 rules");
    // The bound is 5 s of the top level's processor time, and a grace of 1 s: far less than this
    // on any machine that runs the tests.
    EXPECT_LT(std::chrono::steady_clock::now() - importStarted, 100s);
    EXPECT_EQ(driveAmid(run, home, "ping"), "pong");

    TolvanTest::CurlRequest request;
    request.url = origin.url("/first");
    request.proxy = "http://127.0.0.1:" + std::to_string(port);
    const auto first = TolvanTest::performCurl(request);
    EXPECT_EQ(first.status, 500) << first.error;
    EXPECT_EQ(first.body, "[Tolvan Scripting Rule Error] JavaScript execution terminated.");
    EXPECT_EQ(requestThrough(port, origin, "/next"), 200) << "told once";
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 2 flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));
}

// A rule's context started afresh for the memory its script kept, whose top level then never comes
// back from a regular expression's match (once a moment has passed, which the import comes before):
// the call that kept too much is answered and says the context was started afresh, the top level
// run again is stopped a grace past its bound, the next call says so, and every later call passes.
// The top level ran again with nothing to watch it, before the call was answered: that call and
// every later one of the rule waited for good.
// What the script keeps is made plainly too much by taking most of the room away after it was kept:
// a script that grows until it is stopped keeps about what it may, and is started afresh or not by
// a few megabytes the rest of the program took or gave back meanwhile.
TEST(TolvanProgram, ATopLevelStuckInAContextStartedAfreshForMemoryLeavesNoCallUnanswered) {
    if (!std::filesystem::exists(drivenProgram)) GTEST_SKIP() << "this build has no window (TOLVAN_BUILD_UI=OFF)";
    const TolvanTest::MemoryGroup top("tolvan-scripts");
    if (top.unavailable()) GTEST_SKIP() << "no memory control groups for the test: " << *top.unavailable();
    const TolvanTest::MemoryGroup group(top, "program");
    ASSERT_FALSE(group.unavailable()) << *group.unavailable();
    ASSERT_TRUE(group.setLimit(std::uintmax_t(768) << 20));
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    std::filesystem::create_directories(dataFolder(home));
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest& request) {
        return TolvanTest::Reply::fixed(200, "origin " + request.target + " " + request.header("X-Kept").value_or("unseen"));
    });
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, group.processesFile(), {}, {}, {}, drivenProgram);
    const int port = listeningPort(run, 120s);
    ASSERT_GT(port, 0);

    const auto armed = std::chrono::system_clock::now() + 30s;
    const auto armedMilliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(armed.time_since_epoch()).count();
    const auto rules = writeScriptRulesFile(
        home, "var kept = [];\n"
              "if (Date.now() > " + std::to_string(armedMilliseconds) + ") /a*a*a*a*a*a*b/.test('a'.repeat(300));\n"
              "function onRequest(flow) {\n"
              "  if (String(flow.request.url).indexOf('/fill') >= 0) while (kept.length < 200) kept.push('x'.repeat(2**20) + kept.length);\n"
              "  if (String(flow.request.url).indexOf('/grow') >= 0) for (;;) kept.push('x'.repeat(2**20) + kept.length);\n"
              "  flow.request.headers.set('X-Kept', String(kept.length));\n"
              "}");
    ASSERT_EQ(driveAmid(run, home, "import-rules " + rules.string()), "imported, 1 rules");
    ASSERT_LT(std::chrono::system_clock::now(), armed) << "the import came after the moment: the machine is too slow";
    EXPECT_EQ(sendThrough(port, origin, "/before").body, "origin /before 0");
    std::this_thread::sleep_until(armed + 1s);

    EXPECT_EQ(sendThrough(port, origin, "/fill").body, "origin /fill 200");
    // 210 MB kept, in 128 MiB of room: past any share of it.
    const auto used = group.usage();
    ASSERT_TRUE(used);
    ASSERT_TRUE(group.setLimit(*used + (std::uintmax_t(128) << 20)));
    const auto grown = sendThrough(port, origin, "/grow");
    EXPECT_EQ(grown.status, 500) << grown.error;
    EXPECT_TRUE(grown.body.starts_with("[Tolvan Scripting Rule Error] JavaScript execution terminated: the script took more than "))
        << grown.body;
    const auto told = sendThrough(port, origin, "/after/1");
    EXPECT_EQ(told.status, 500) << told.error;
    EXPECT_EQ(told.body, "[Tolvan Scripting Rule Error] JavaScript execution terminated.");
    for (int call = 2; call <= 4; ++call) {
        const auto passed = sendThrough(port, origin, "/after/" + std::to_string(call));
        EXPECT_EQ(passed.status, 200) << passed.error;
        EXPECT_EQ(passed.body, "origin /after/" + std::to_string(call) + " unseen");
    }
    EXPECT_EQ(driveAmid(run, home, "ping"), "pong");
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 7 flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));

    const auto written = Quorvel::TolvanSession::initFromFile(sessionFile(home), Quorvel::TolvanSession::Purpose::restore);
    ASSERT_TRUE(written.flows && written.flows->size() == 7);
    std::vector<std::string> logs;
    for (const auto& log : (*written.flows)[2].logs) logs.push_back(log.content);
    ASSERT_EQ(logs.size(), 2u) << ::testing::PrintToString(logs);
    EXPECT_TRUE(logs[1].starts_with("[Scripting Rule Restarted] The script kept ")) << logs[1];
}

// The settings folder on a full file system (a small one in a mount namespace of the program's
// own): the first write that fails says so once, with the file and the system's reason, and the
// program runs on, records and saves its flows at the end. Before, every change was lost in silence.
TEST(TolvanProgram, SettingsThatCannotBeWrittenAreSaidOnceAndTheProgramRunsOn) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    if (std::system("unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=64k t /mnt' 2>/dev/null") != 0) {
        GTEST_SKIP() << "no mount namespace of its own can be made here (unshare -m needs root)";
    }
    TolvanTest::OriginServer origin([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::fixed(200, "ok"); });
    QTemporaryDir home;
    setListenPort(home, 0);
    setAutosave(home, Quorvel::AutosaveSession::always);
    const std::string folder = home.filePath(QStringLiteral(".config/Tolvan")).toStdString();
    const std::string saved = home.filePath(QStringLiteral("Tolvan.conf")).toStdString();
    std::filesystem::copy_file(folder + "/Tolvan.conf", saved);
    // The settings as they were, on a file system then filled to its last byte.
    const std::string fill = "mount --make-rprivate / && mount -t tmpfs -o size=64k tolvan-full '" + folder +
                             "' && cp '" + saved + "' '" + folder + "/' && { cat /dev/zero > '" + folder +
                             "/filler' 2>/dev/null; true; }";
    ProgramRun run(home.path(), {}, "stderr.txt", {}, true, {}, fill, {"unshare", "-m"});
    ASSERT_TRUE(run.started());
    const int port = listeningPort(run);
    ASSERT_GT(port, 0);
    const std::filesystem::path errors = home.filePath(QStringLiteral("stderr.txt")).toStdString();
    // The window writes its frame as it opens.
    ASSERT_TRUE(waitForText(errors, "The settings could not be saved.")) << TolvanTest::readFile(errors);
    for (const std::string path : {"/one", "/two"}) EXPECT_EQ(requestThrough(port, origin, path), 200);
    run.signal(SIGTERM);
    EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 2 flows recorded"));
    EXPECT_EQ(run.waitForExit(), std::optional<int>(0));

    const std::string said = TolvanTest::readFile(errors);
    const std::string expected = "Tolvan could not write \"" + folder + "/Tolvan.conf\": No space left on device.";
    EXPECT_NE(said.find(expected), std::string::npos) << said;
    EXPECT_EQ(said.find("The settings could not be saved."), said.rfind("The settings could not be saved.")) << said;
    EXPECT_EQ(said.find("could not be written"), std::string::npos) << said;
    const auto written = Quorvel::TolvanSession::initFromFile(sessionFile(home), Quorvel::TolvanSession::Purpose::restore);
    EXPECT_EQ(savedFlows(written), (std::vector<std::pair<std::int64_t, std::string>>{{1, origin.url("/one")},
                                                                                       {2, origin.url("/two")}}));
}

namespace {

// Fills the file system that holds `folder` to its last byte, with the file "filler" there.
bool fillFileSystem(const std::filesystem::path& folder) {
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

} // namespace

// The settings folder on a full file system (a small one in a mount namespace of the program's
// own) as the program quits on SIGTERM: the quit says on standard error, once, that the settings
// were not saved, with the file and the system's reason, whether the failure is first met at quit
// or was said in the window before and a change (F9) made since; the program ends as it does
// otherwise. Before, the quit's failed write went unsaid: the first because no window was left to
// say it, the second because a failure is said once.
TEST(TolvanProgram, SettingsThatCannotBeWrittenAtQuitAreSaidNotToBeSaved) {
    if (!std::filesystem::exists(program) || !std::filesystem::exists(drivenProgram)) {
        GTEST_SKIP() << "this build has no tolvan program (TOLVAN_BUILD_UI=OFF)";
    }
    if (std::system("unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=64k t /mnt' 2>/dev/null") != 0) {
        GTEST_SKIP() << "no mount namespace of its own can be made here (unshare -m needs root)";
    }
    const struct {
        const char* name;
        std::filesystem::path executable;
        bool fullFromTheStart;
    } cases[] = {
        {"the disk fills while the program runs", program, false},
        {"full from the start, said in the window, F9 pressed since", drivenProgram, true},
    };
    for (const auto& situation : cases) {
        SCOPED_TRACE(situation.name);
        QTemporaryDir home;
        setListenPort(home, 0);
        setAutosave(home, Quorvel::AutosaveSession::never);
        const std::string folder = home.filePath(QStringLiteral(".config/Tolvan")).toStdString();
        const std::string saved = home.filePath(QStringLiteral("Tolvan.conf")).toStdString();
        std::filesystem::copy_file(folder + "/Tolvan.conf", saved);
        const std::string fill = " && { cat /dev/zero > '" + folder + "/filler' 2>/dev/null; true; }";
        const std::string mount = "mount --make-rprivate / && mount -t tmpfs -o size=64k tolvan-full '" + folder +
                                  "' && cp '" + saved + "' '" + folder + "/'" + (situation.fullFromTheStart ? fill : "");
        ProgramRun run(home.path(), {}, "stderr.txt", {}, true, {}, mount, {"unshare", "-m"}, {}, situation.executable);
        ASSERT_TRUE(run.started());
        ASSERT_GT(listeningPort(run), 0);
        const std::filesystem::path errors = home.filePath(QStringLiteral("stderr.txt")).toStdString();
        // The folder as the program sees it, in its own mount namespace.
        const std::filesystem::path seen = "/proc/" + std::to_string(run.pid()) + "/root" + folder;
        if (situation.fullFromTheStart) {
            ASSERT_TRUE(waitForText(errors, "The settings could not be saved.")) << TolvanTest::readFile(errors);
            EXPECT_EQ(drive(run, home, "ok"), "closed The settings could not be saved.");
            EXPECT_EQ(drive(run, home, "sidebar"), "sidebar collapsed");
        } else {
            // The window writes its frame as it opens; the disk fills after.
            ASSERT_TRUE(waitForText(seen / "Tolvan.conf", std::string(Quorvel::DefaultsKeys::windowAutosave)));
            ASSERT_TRUE(fillFileSystem(seen));
        }
        run.signal(SIGTERM);
        EXPECT_EQ(run.readLine(), std::optional<std::string>("Proxy stopped; 0 flows recorded"));
        EXPECT_EQ(run.waitForExit(), std::optional<int>(0));

        const std::string notSaved = "tolvan: The settings could not be saved at quit. Tolvan could not write \"" +
                                     folder + "/Tolvan.conf\": No space left on device. Your changes since the "
                                     "settings were last written are not saved.\n";
        EXPECT_EQ(occurrences(errors, notSaved), 1u) << TolvanTest::readFile(errors);
        EXPECT_EQ(occurrences(errors, "The settings could not be saved."), situation.fullFromTheStart ? 1u : 0u)
            << TolvanTest::readFile(errors);
    }
}
