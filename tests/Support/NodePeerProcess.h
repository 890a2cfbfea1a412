#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TolvanTest {

// A Node script run as a test peer: its standard input and output are pipes to this object,
// read and written a line at a time. Killed when this object goes.
class NodePeerProcess {
public:
    NodePeerProcess(const std::string& script, const std::vector<std::string>& arguments);
    ~NodePeerProcess();
    NodePeerProcess(const NodePeerProcess&) = delete;
    NodePeerProcess& operator=(const NodePeerProcess&) = delete;

    bool running() const { return pid_ > 0; }
    // Writes `line` and a newline; false when the pipe is gone.
    bool writeLine(std::string_view line);
    // The next line the script printed; none when it printed nothing more within `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string buffer_;
};

} // namespace TolvanTest
