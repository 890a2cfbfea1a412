#include "tests/Support/ProcessDescriptors.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace TolvanTest {

namespace {

std::filesystem::path descriptorFolder(pid_t pid) {
    return pid == 0 ? std::filesystem::path("/proc/self/fd") : std::filesystem::path("/proc/" + std::to_string(pid) + "/fd");
}

} // namespace

std::size_t openDescriptorCount(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(descriptorFolder(pid), error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

std::size_t closeWaitCount(pid_t pid) {
    std::set<std::string> closedByPeer; // socket inodes
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "08") closedByPeer.insert(inode);
        }
    }
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(descriptorFolder(pid), error), end; !error && it != end; it.increment(error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
        if (target.starts_with("socket:[") && closedByPeer.contains(target.substr(8, target.size() - 9))) ++count;
    }
    return count;
}

} // namespace TolvanTest
