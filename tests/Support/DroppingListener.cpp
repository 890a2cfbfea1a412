/*
 * Holds a loopback port on which connection attempts go unanswered. The constructor binds and
 * listens, makes more connections than the queue takes, then tries one more to see whether it is
 * ignored. Nothing is ever accepted, so the queue stays full until the destructor closes the
 * descriptors.
 */
#include "tests/Support/DroppingListener.h"

#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TolvanTest {

DroppingListener::DroppingListener(int family, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        length = sizeof address;
    } else {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        length = sizeof address;
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    const int on = 1;
    if (family == AF_INET6) ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // getsockname writes back the port the system chose when `port` is 0. After a failure here
    // port_ stays 0 and dropping_ false.
    if (::bind(listener_, address, length) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, address, &length) != 0) {
        return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(address)->sin_port);
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, so that the attempts the full queue ignores do not hold up the
        // constructor.
        const int filler = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(filler, address, length);
        fillers_.push_back(filler);
    }
    // Lets the handshakes that still fit finish first, so that the probe meets a full queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int probe = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(probe, address, length);
    pollfd answered{probe, POLLOUT, 0};
    // Only a timeout gives 0: a connection made or refused is an event, and a failed poll gives
    // -1.
    dropping_ = ::poll(&answered, 1, 1000) == 0;
    ::close(probe);
}

DroppingListener::~DroppingListener() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

} // namespace TolvanTest
