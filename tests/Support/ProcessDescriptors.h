#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace TolvanTest {

// The descriptors a process holds open (this process when `pid` is 0).
std::size_t openDescriptorCount(pid_t pid = 0);
// Of those, the TCP connections that their peer has closed and the process still holds (CLOSE-WAIT).
std::size_t closeWaitCount(pid_t pid = 0);
// The numbers of the descriptors a process holds open.
std::set<int> openDescriptors(pid_t pid);
// The inodes of the sockets a process holds, which name a socket whoever holds it.
std::set<std::string> socketInodes(pid_t pid = 0);

// One TCP socket of this machine's (IPv4 and IPv6), as /proc/net/tcp shows it.
struct TcpSocket {
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0; // 0 for a listener
    std::string state;            // the kernel's number in hex: "0A" listening, "08" CLOSE-WAIT
    std::string inode;
};
std::vector<TcpSocket> tcpSockets();

// Takes every descriptor this process may still open, under a lowered limit, until released.
class DescriptorExhaustion {
public:
    DescriptorExhaustion();
    ~DescriptorExhaustion() { release(); }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;
    void release();

private:
    rlimit saved_{};
    std::vector<int> held_;
};

} // namespace TolvanTest
