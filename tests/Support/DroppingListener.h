#pragma once

#include <cstdint>
#include <vector>

namespace TolvanTest {

// A listener on the loopback address of `family` (AF_INET or AF_INET6) at `port` (0 picks one)
// whose queue of connections waiting to be accepted is full: the system drops every further
// connection attempt without a word, as a blackholed address or a broken path does.
class DroppingListener {
public:
    explicit DroppingListener(int family, std::uint16_t port = 0);
    ~DroppingListener();
    DroppingListener(const DroppingListener&) = delete;
    DroppingListener& operator=(const DroppingListener&) = delete;

    std::uint16_t port() const { return port_; }
    // Listening, and a new attempt went unanswered for a second.
    bool dropping() const { return dropping_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
    bool dropping_ = false;
};

} // namespace TolvanTest
