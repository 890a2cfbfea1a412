// A program whose threads still had work when it returned from main: a scripting rule's thread,
// which lets go of its context once the rule is gone, and a queue's, destroyed by one of its own
// tasks. They used to do it on into the program's exit, where they met globals already destroyed
// (malloc_trim crashed under AddressSanitizer, and ThreadSanitizer saw a condition variable
// destroyed while a script's thread notified it). Each run is a process of its own; ctest runs
// this one many times over, in the sanitizer builds as well.

#include "CoreTolvan/Util/DispatchQueue.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowHttpRequest.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

using namespace Quorvel;
using namespace std::chrono_literals;

namespace {

// The threads to be gone once main has returned.
std::array<std::atomic<pid_t>, 4> watched{};

// Whether the thread still runs: there, and not on its way out of the kernel, where a thread
// already joined may linger a moment.
bool stillRuns(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) return false;
    // After the name in parentheses: state, ppid, pgrp, session, tty, tpgid, flags.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string skipped;
    for (int i = 0; i < 6; ++i) fields >> skipped;
    unsigned long flags = 0;
    fields >> flags;
    constexpr unsigned long exiting = 0x4; // PF_EXITING
    return !(flags & exiting);
}

// Right after main returned, before the destructors of the globals.
void checkTheThreadsEnded() {
    for (const auto& tid : watched) {
        if (tid != 0 && stillRuns(tid)) {
            std::fprintf(stderr, "Thread %d still ran after main returned.\n", static_cast<int>(tid));
            std::fflush(stderr);
            std::_Exit(3);
        }
    }
}

// This thread is to be gone once main has returned; the first call registers the check, last
// of all, so that it runs first once main has returned.
void watchThisThread(std::size_t slot) {
    static const bool registered = std::atexit(checkTheThreadsEnded) == 0;
    EXPECT_TRUE(registered);
    watched.at(slot) = ::gettid();
}

} // namespace

TEST(ProgramEnd, AScriptingRulesThreadEndsBeforeMainReturns) {
    const auto content =
        ScriptingRule::Content::compile("let seen = 0; function onRequest(flow) { flow.request.headers.set('X-Seen', String(++seen)); }");
    ASSERT_FALSE(content.jsError()) << *content.jsError();
    const auto rule = content.makeRule({});

    const CoreTolvan::HTTPRequestHead head{"GET", "http://127.0.0.1/a", {}, {}};
    const auto flow = Flow::make(1, FlowHttpRequest::make(head), std::nullopt);
    auto interceptor = rule->interceptRequest(flow, CoreTolvan::RequestData{head, {}});
    ASSERT_TRUE(interceptor);
    auto answered = std::make_shared<std::promise<RuleRequestInterception>>();
    auto answer = answered->get_future();
    auto onTheRulesThread = std::make_shared<std::atomic<bool>>(false);
    interceptor([answered, onTheRulesThread, caller = ::gettid()](RuleRequestInterception interception, FlowRule::LogLines) {
        *onTheRulesThread = ::gettid() != caller;
        watchThisThread(0);
        answered->set_value(std::move(interception));
    });
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(*onTheRulesThread);
    const auto interception = answer.get();
    const auto* modify = std::get_if<RuleRequestInterception::Modify>(&interception.value);
    ASSERT_TRUE(modify && modify->head);
    EXPECT_EQ(modify->head->headers.firstValue("X-Seen"), std::optional<std::string>("1"));
}

TEST(ProgramEnd, AQueueDestroyedByItsOwnTaskEndsItBeforeMainReturns) {
    auto* queue = new CoreTolvan::SerialQueue("test.destroyed-by-its-task");
    auto destroyed = std::make_shared<std::promise<void>>();
    auto done = destroyed->get_future();
    queue->async([queue, destroyed] {
        watchThisThread(1);
        delete queue;
        destroyed->set_value();
        // What the task still has to do when the test, and main, are over.
        std::this_thread::sleep_for(300ms);
    });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}
