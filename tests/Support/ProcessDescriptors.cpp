#include "tests/Support/ProcessDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace TolvanTest {

namespace {

// The descriptors' entries in /proc: their names are their numbers, their links what they are.
std::vector<std::filesystem::path> descriptorEntries(pid_t pid) {
    const auto folder = pid == 0 ? std::filesystem::path("/proc/self/fd")
                                 : std::filesystem::path("/proc/" + std::to_string(pid) + "/fd");
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    return entries;
}

// "0100007F:1F90" -> 8080
std::uint16_t portOf(const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

} // namespace

std::size_t openDescriptorCount(pid_t pid) {
    return descriptorEntries(pid).size();
}

std::set<int> openDescriptors(pid_t pid) {
    std::set<int> numbers;
    for (const auto& entry : descriptorEntries(pid)) numbers.insert(std::stoi(entry.filename().string()));
    return numbers;
}

std::set<std::string> socketInodes(pid_t pid) {
    std::set<std::string> inodes;
    for (const auto& entry : descriptorEntries(pid)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry, unreadable).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

std::vector<TcpSocket> tcpSockets() {
    std::vector<TcpSocket> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (fields) sockets.push_back({portOf(local), portOf(remote), state, inode});
        }
    }
    return sockets;
}

std::size_t closeWaitCount(pid_t pid) {
    const auto held = socketInodes(pid);
    std::size_t count = 0;
    for (const auto& socket : tcpSockets()) {
        if (socket.state == "08" && held.contains(socket.inode)) ++count;
    }
    return count;
}

DescriptorExhaustion::DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, openDescriptorCount() + 64);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held_.push_back(fd);
    }
}

void DescriptorExhaustion::release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
}

} // namespace TolvanTest
