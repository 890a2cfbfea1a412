#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/JavaScriptCorePrivate.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace CoreTolvan;

namespace {

// One script thread's group, stopped by the watchdog at every fifth look. Each look also takes
// a while, as the program's own looks at its bounds do, and asks for the next one very soon: the
// watchdog's thread then asks for stops while the script's thread is still handling the last.
struct Runner {
    static constexpr double lookPeriod = 0.0001;

    JSContextGroupRef group = JSContextGroupCreate();
    JSGlobalContextRef ctx = JSGlobalContextCreateInGroup(group, nullptr);
    int looks = 0;
    long calls = 0;
    long stops = 0;
    long wrong = 0;

    ~Runner() {
        JSGlobalContextRelease(ctx);
        JSContextGroupRelease(group);
    }

    static bool look(JSContextRef, void* context) {
        auto& runner = *static_cast<Runner*>(context);
        if (++runner.looks % 5 == 0) return true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (std::chrono::steady_clock::now() < until) {
        }
        JSContextGroupSetExecutionTimeLimit(runner.group, lookPeriod, look, context);
        return false;
    }

    std::string evaluate(const char* source, bool* stopped = nullptr) {
        JSStringHolder script(source);
        JSValueRef exception = nullptr;
        JSValueRef value = JSEvaluateScript(ctx, script.get(), nullptr, nullptr, 1, &exception);
        if (stopped) *stopped = exception != nullptr;
        return JSText::ofValue(ctx, exception ? exception : value).value_or("");
    }
};

} // namespace

// Before the program answered the engine's stop bookkeeping itself, this ended the process with
// SIGABRT within seconds (from the watchdog's thread or a script's), on two cores as on eight.
TEST(JavaScriptCoreTraps, StopsAskedOfScriptsOnManyThreadsAtOnceNeverEndTheProcess) {
    ScriptTimeLimit::prepareEngine();
    constexpr int threads = 8;
    constexpr long callsInAll = 40000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::unique_ptr<Runner>> runners;
    for (int i = 0; i < threads; ++i) runners.push_back(std::make_unique<Runner>());
    std::atomic<long> calls{0};
    std::vector<std::thread> running;
    for (auto& runner : runners) {
        running.emplace_back([&, r = runner.get()] {
            JSContextGroupSetExecutionTimeLimit(r->group, Runner::lookPeriod, Runner::look, r);
            while (calls.load() < callsInAll && std::chrono::steady_clock::now() < deadline) {
                bool stopped = false;
                const std::string answer =
                    r->evaluate("var k = 0; for (var i = 0; i < 20000; i++) k += i; String(k)", &stopped);
                ++r->calls;
                if (stopped)
                    ++r->stops, r->wrong += answer != ScriptTimeLimit::terminatedText;
                else
                    r->wrong += answer != "199990000";
                calls.fetch_add(1);
            }
            JSContextGroupClearExecutionTimeLimit(r->group);
        });
    }
    for (auto& thread : running) thread.join();

    long stops = 0;
    for (auto& runner : runners) {
        EXPECT_EQ(runner->wrong, 0) << "calls answered neither their sum nor the engine's termination";
        EXPECT_EQ(runner->evaluate("6 * 7"), "42") << "each context stays usable";
        stops += runner->stops;
    }
    EXPECT_GT(stops, 0) << "the watchdog stopped scripts";
    EXPECT_GT(calls.load(), threads);
}
