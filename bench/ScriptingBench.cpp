// What a scripting rule content costs to compile, with and without the two libraries scripts
// may read (cheerio and whatwg-url are evaluated on first read), the memory each compiled
// content keeps, and what one call of onRequest costs: a script that does nothing, one that sets
// a header, and ones that queue a promise job or await (twice, and a thousand times); an
// onResponse that rewrites a 20 MB JSON answer, from the body as received to the bytes sent on;
// one that scans a 9.5 MB text answer a character at a time; and calls that follow each other,
// each taking many small steps after a large one.

#include "CoreTolvan/Proxy/RequestData.h"
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRule.h"
#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/RuleRequestInterception.h"
#include "Quorvel/Core/RuleResponseInterception.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <ctime>
#include <unistd.h>
#include <vector>

using namespace Quorvel;

namespace {

const std::string bareScript = "var seen = 0;\nfunction onRequest(flow) { seen += 1; }";
const std::string libraryScript = "var page = cheerio.load('<p>x</p>');\nvar base = new whatwgURL.URL('http://example.com/');\n"
                                  "function onRequest(flow) {}";

std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

void compileLoop(benchmark::State& state, const std::string& code) {
    for (auto _ : state) {
        auto content = ScriptingRule::Content::compile(code);
        if (content.jsError()) state.SkipWithError(content.jsError()->c_str());
        benchmark::DoNotOptimize(content);
    }
}

void BM_CompileBare(benchmark::State& state) {
    compileLoop(state, bareScript);
}
BENCHMARK(BM_CompileBare)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompileReadingBothLibraries(benchmark::State& state) {
    compileLoop(state, libraryScript);
}
BENCHMARK(BM_CompileReadingBothLibraries)->Unit(benchmark::kMillisecond)->UseRealTime();

// The resident memory each of 50 compiled contents keeps while all are alive. The engine keeps
// freed memory for reuse, so only the first run in a process tells: run each of these alone
// (--benchmark_filter=Resident50Bare/).
void residentPerContent(benchmark::State& state, const std::string& code) {
    constexpr int contents = 50;
    for (auto _ : state) {
        { auto warm = ScriptingRule::Content::compile(code); }
        malloc_trim(0);
        const std::int64_t before = residentBytes();
        std::vector<ScriptingRule::Content> kept;
        kept.reserve(contents);
        for (int i = 0; i < contents; ++i) kept.push_back(ScriptingRule::Content::compile(code));
        malloc_trim(0);
        state.counters["rss_MB_per_content"] =
            static_cast<double>(residentBytes() - before) / contents / (1024.0 * 1024.0);
    }
}

void BM_Resident50Bare(benchmark::State& state) {
    residentPerContent(state, bareScript);
}
BENCHMARK(BM_Resident50Bare)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Resident50ReadingBothLibraries(benchmark::State& state) {
    residentPerContent(state, libraryScript);
}
BENCHMARK(BM_Resident50ReadingBothLibraries)->Iterations(1)->Unit(benchmark::kMillisecond);

// The answer of an interceptor, which comes from the rule's thread.
template <typename Interception, typename Interceptor>
std::pair<Interception, FlowRule::LogLines> answerOf(const Interceptor& interceptor) {
    std::promise<std::pair<Interception, FlowRule::LogLines>> answered;
    auto answer = answered.get_future();
    interceptor([&answered](Interception interception, FlowRule::LogLines lines) {
        answered.set_value({std::move(interception), std::move(lines)});
    });
    return answer.get();
}

// One call of onRequest on a small GET, with what the script changed read back, from the chain's
// question to the answer the rule's thread gives.
void callLoop(benchmark::State& state, const std::string& code) {
    const auto content = ScriptingRule::Content::compile(code);
    if (content.jsError()) state.SkipWithError(content.jsError()->c_str());
    const auto rule = content.makeRule({});
    CoreTolvan::RequestData request;
    request.head = {"GET", "http://example.com/a?b=c", CoreTolvan::HttpVersion{1, 1},
                    CoreTolvan::HttpHeaderCollection({{"Host", "example.com"}, {"Accept", "*/*"}})};
    const auto flow = Flow::make(1, Flow::HttpRequest::make(request.head), std::nullopt);
    for (auto _ : state) {
        auto interceptor = rule->interceptRequest(flow, request);
        if (!interceptor) state.SkipWithError("the rule did not act");
        auto answer = answerOf<RuleRequestInterception>(interceptor);
        benchmark::DoNotOptimize(answer);
    }
}

void BM_CallEmpty(benchmark::State& state) {
    callLoop(state, "function onRequest(flow) {}");
}
BENCHMARK(BM_CallEmpty)->Unit(benchmark::kMicrosecond);

void BM_CallSettingAHeader(benchmark::State& state) {
    callLoop(state, "function onRequest(flow) { flow.request.headers.set('X-Seen', '1'); }");
}
BENCHMARK(BM_CallSettingAHeader)->Unit(benchmark::kMicrosecond);

void BM_CallWithAPromiseJob(benchmark::State& state) {
    callLoop(state, "function onRequest(flow) { Promise.resolve().then(function () { flow.log('job'); }); }");
}
BENCHMARK(BM_CallWithAPromiseJob)->Unit(benchmark::kMicrosecond);

void BM_CallAsyncAwaitingTwice(benchmark::State& state) {
    callLoop(state, "async function onRequest(flow) { await null; await null; flow.request.headers.set('X-Seen', '1'); }");
}
BENCHMARK(BM_CallAsyncAwaitingTwice)->Unit(benchmark::kMicrosecond);

// What each promise job costs: a call whose async function awaits a thousand times.
void BM_CallAsyncAwaitingAThousandTimes(benchmark::State& state) {
    callLoop(state, "async function onRequest(flow) { for (var i = 0; i < 1000; i++) await null; }");
}
BENCHMARK(BM_CallAsyncAwaitingAThousandTimes)->Unit(benchmark::kMicrosecond);

double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A JSON answer of some 20 MB: an object whose "items" array holds small records.
std::string largeJsonAnswer() {
    std::string items;
    for (int i = 0; items.size() < (std::size_t(20) << 20); ++i) {
        if (i > 0) items += ",";
        items += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) + R"(","tags":["a","b"],"price":)" +
                 std::to_string(i % 1000) + ".5}";
    }
    return R"({"items":[)" + items + "]}";
}

// One call of onResponse as the program makes it: the flow's body as received (read as the
// script first looks at it), the call, and its interception turned into the body that goes on.
// Counts the CPU of the process during the last call (the rule's thread runs it).
void responseCallLoop(benchmark::State& state, const std::string& code, const std::string& answer,
                      const std::string& contentType, std::optional<BodyContent::Kind> rewrittenAs) {
    const auto content = ScriptingRule::Content::compile(code);
    const auto rule = content.makeRule({});
    CoreTolvan::ResponseData response;
    response.head = {200, "OK", CoreTolvan::HttpVersion{1, 1}, CoreTolvan::HttpHeaderCollection({{"Content-Type", contentType}})};
    response.body = CoreTolvan::SharedBytes(CoreTolvan::SharedBytes::Bytes(answer.begin(), answer.end()));
    const CoreTolvan::HTTPRequestHead requestHead{"GET", "http://example.com/items", CoreTolvan::HttpVersion{1, 1},
                                                  CoreTolvan::HttpHeaderCollection({{"Host", "example.com"}})};
    std::size_t written = 0;
    double scriptSeconds = 0;
    for (auto _ : state) {
        auto message = Flow::HttpResponse::make(response.head, nullptr);
        message->setBody(Flow::HttpMessage::Body::initWithDataContent(response.body, message->mime(), message->charsetEncoding()));
        const auto flow = Flow::make(1, Flow::HttpRequest::make(requestHead), std::nullopt);
        flow->setResponse(message);
        const double before = processCPUSeconds();
        auto interceptor = rule->interceptResponse(flow, response);
        if (!interceptor) state.SkipWithError("the rule did not act");
        auto [interception, logs] = answerOf<RuleResponseInterception>(interceptor);
        scriptSeconds = processCPUSeconds() - before;
        std::optional<BodyContent> body;
        bool failed = false;
        if (auto* modify = std::get_if<RuleResponseInterception::Modify>(&interception.value)) body = std::move(modify->bodyContent);
        else failed = true;
        if (failed || (rewrittenAs && (!body || body->kind() != *rewrittenAs))) {
            state.SkipWithError(("the call did not answer as expected: " + (logs.empty() ? std::string() : logs.back())).c_str());
            break;
        }
        if (body) {
            if (message->body()->isUnchangedBy(*body)) state.SkipWithError("the body read back unchanged");
            written = message->setBodyContent(*body) ? message->body()->data().size() : 0;
        }
        benchmark::DoNotOptimize(written);
    }
    state.counters["written_MB"] = static_cast<double>(written) / 1e6;
    state.counters["call_cpu_s"] = scriptSeconds;
}

void BM_CallRewritingA20MBJsonAnswer(benchmark::State& state) {
    responseCallLoop(state,
                     "function onResponse(flow) { var j = flow.response.body.json; j.items.push({ id: -1, name: 'added' });"
                     " flow.response.body.json = j; }",
                     largeJsonAnswer(), "application/json", BodyContent::Kind::json);
}
BENCHMARK(BM_CallRewritingA20MBJsonAnswer)->Unit(benchmark::kMillisecond);

// The same answer only read: it goes on as it came, which the call finds by writing the value once
// and reading it beside the body's text.
void BM_CallReadingA20MBJsonAnswer(benchmark::State& state) {
    responseCallLoop(state, "function onResponse(flow) { flow.log(flow.response.body.json.items.length); }",
                     largeJsonAnswer(), "application/json", std::nullopt);
}
BENCHMARK(BM_CallReadingA20MBJsonAnswer)->Unit(benchmark::kMillisecond);

// A scan of a 9.5 MB text answer one character at a time: each call returns one character code
// and makes nothing large.
void BM_CallScanningTheCharactersOfA9MBAnswer(benchmark::State& state) {
    std::string answer;
    answer.reserve(9'500'000);
    for (int i = 0; answer.size() < 9'500'000; ++i) answer += "line " + std::to_string(i) + " of the answer\n";
    answer.resize(9'500'000);
    responseCallLoop(state,
                     "function onResponse(flow) { var t = flow.response.body.text; var lines = 0;"
                     " for (var i = 0; i < t.length; i++) if (t.charCodeAt(i) === 10) lines++;"
                     " flow.response.headers.set('X-Lines', String(lines)); }",
                     answer, "text/plain", std::nullopt);
}
BENCHMARK(BM_CallScanningTheCharactersOfA9MBAnswer)->Unit(benchmark::kMillisecond);

// Calls coming one after another, each parsing the 20 MB answer (some hundreds of megabytes of
// garbage) and then taking many small steps that make values: 300,000 `slice` calls, 100,000
// small JSON.stringify calls and `[1,2,3].map` 300,000 times. What one call left must not slow
// the next one's steps.
void BM_CallsOfManySmallStepsAfterALargeOne(benchmark::State& state) {
    responseCallLoop(state,
                     "function onResponse(flow) { var t = flow.response.body.text; var j = JSON.parse(t); var n = 0;"
                     " for (var i = 0; i < 300000; i++) n += t.slice(i, i + 10).length;"
                     " for (var i = 0; i < 100000; i++) n += JSON.stringify(j.items[i]).length;"
                     " for (var i = 0; i < 300000; i++) n += [1, 2, 3].map(function (x) { return x * 2; })[2];"
                     " flow.response.headers.set('X-N', String(n)); }",
                     largeJsonAnswer(), "application/json", std::nullopt);
}
BENCHMARK(BM_CallsOfManySmallStepsAfterALargeOne)->Iterations(12)->Unit(benchmark::kMillisecond);

} // namespace

