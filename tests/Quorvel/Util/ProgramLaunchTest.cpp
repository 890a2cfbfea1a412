// Programs the window starts (a browser for a link or the credits page) inherit no descriptor of
// the process but standard input, output and error: none of the proxy's, and none of those that
// libraries make inheritable.

#include "Quorvel/Util/ProgramLaunch.h"

#include "Quorvel/App/DefaultsKeys.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/App/Settings.h"
#include "tests/Support/OriginServer.h"
#include "tests/Support/ProcessDescriptors.h"
#include "tests/Support/TestClients.h"
#include "tests/Support/TestFiles.h"
#include "tests/Support/Window/WindowTesting.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <filesystem>
#include <variant>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace Quorvel;

std::uint16_t listeningPort(const QuorvelCore& core) {
    const auto* listening = std::get_if<QuorvelCore::ProxyStatus::Listening>(&core.proxyStatus().value);
    return listening ? listening->port : 0;
}

TEST(ProgramLaunch, AProgramStartedFromTheWindowInheritsOnlyItsStandardDescriptors) {
    auto core = TolvanWindowTest::makeListeningCore();
    const auto port = listeningPort(*core);
    ASSERT_NE(port, 0);
    // A client whose request waits upstream: the proxy holds its connection, and libcurl its own
    // inheritable wake-up pairs.
    TolvanTest::OriginServer silent([](const TolvanTest::ReceivedRequest&) { return TolvanTest::Reply::noAnswer(); });
    TolvanTest::RawClient client(port);
    ASSERT_TRUE(client.send("GET " + silent.url("/held") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(silent.waitForRequests(1));
    // And one made here as libraries make theirs, whatever libcurl does.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    // As QDesktopServices starts a browser.
    qint64 pid = 0;
    bool started = false;
    launchWithoutOurDescriptors([&] {
        started = QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, {}, &pid);
    });
    ASSERT_TRUE(started);
    struct Killed {
        qint64 pid;
        ~Killed() { ::kill(static_cast<pid_t>(pid), SIGKILL); }
    } killed{pid};
    // startDetached may return before the exec, and the program opens files of its own as it
    // starts (the loader's libraries, the locale): its descriptors are read once it sleeps.
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    ASSERT_TRUE(TolvanWindowTest::waitFor([&] {
        if (TolvanTest::readFile(proc + "wchan").find("nanosleep") != std::string::npos) return true;
        const std::string call = TolvanTest::readFile(proc + "syscall");
        return call.starts_with("230 ") || call.starts_with("35 "); // clock_nanosleep, nanosleep
    })) << "the program did not reach its sleep";
    std::vector<std::string> inherited;
    for (const int fd : TolvanTest::openDescriptors(static_cast<pid_t>(pid))) {
        if (fd <= 2) continue;
        std::error_code unreadable;
        const auto link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        inherited.push_back(std::to_string(fd) + " " + std::filesystem::read_symlink(link, unreadable).native());
    }
    EXPECT_TRUE(inherited.empty()) << ::testing::PrintToString(inherited);
    ::close(pair[0]);
    ::close(pair[1]);

    // The port is free again for the proxy once it stops, while the program still runs.
    core->stopProxy();
    client.readUntilClosed();
    EXPECT_TRUE(client.closedByPeer());
    TolvanWindowTest::settings().setValue(DefaultsKeys::proxyListenPort, std::int64_t(port));
    core->startProxy();
    EXPECT_EQ(listeningPort(*core), port);
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "the program has ended";
}

} // namespace
