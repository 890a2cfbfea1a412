/*
 * Starts `node` with its standard input and output on two pipes and keeps the parent's ends. Lines
 * written go straight to the pipe, while output is gathered in buffer_ and handed out a line at a
 * time. If a pipe or the start fails, pid_ and both descriptors stay -1, and the other methods go
 * by that.
 */
#include "tests/Support/NodePeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TolvanTest {

NodePeerProcess::NodePeerProcess(const std::string& script, const std::vector<std::string>& arguments) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    if (pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return;
    }
    std::vector<std::string> argv = {"node", script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // The pointers lead into the strings of argv, which must not change from here until the spawn.
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec, but the copies made by dup2 are not, so the child keeps just
    // these two.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int result = posix_spawnp(&pid, "node", &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (result != 0) {
        ::close(input[1]);
        ::close(output[0]);
        return;
    }
    pid_ = pid;
    stdinFd_ = input[1];
    stdoutFd_ = output[0];
}

NodePeerProcess::~NodePeerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        // Reaps the killed child, which would otherwise remain as a zombie.
        waitpid(pid_, &status, 0);
    }
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

bool NodePeerProcess::writeLine(std::string_view text) {
    if (stdinFd_ < 0) return false;
    std::string line(text);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        // A pipe may take only part of the line, so the rest is offered again.
        const auto n = ::write(stdinFd_, rest.data(), rest.size());
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> NodePeerProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // One read can bring several lines; those left over are returned by later calls, even with
        // a timeout of 0.
        const auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        if (stdoutFd_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd descriptor{stdoutFd_, POLLIN, 0};
        // Both a timeout and an interrupted poll go back to the top, where the deadline decides.
        if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(stdoutFd_, chunk, sizeof chunk);
        // The output has ended or the read failed; an unfinished last line stays in buffer_.
        if (got <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

} // namespace TolvanTest
