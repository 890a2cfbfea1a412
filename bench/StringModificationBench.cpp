// A keyword change of a 1 MiB ASCII body beside a plain byte search-and-replace of the same text,
// and the same change of a body that holds non-ASCII text.

#include "Quorvel/Controllers/Sidebar/UserRule/StringModification.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace Quorvel;

namespace {

// About 1 MiB of text with the keyword every 64 bytes.
std::string body(bool ascii) {
    const std::string line = ascii ? "The quick brown fox jumps over the lazy dog; a keyword here.\n"
                                   : "Le renard brun saute par-dessus le chien paresseux; keyword \xC3\xA9t\xC3\xA9.\n";
    std::string text;
    while (text.size() < 1024 * 1024) text += line;
    return text;
}

void BM_PlainByteReplace1MiB(benchmark::State& state) {
    const std::string text = body(true);
    const std::string keyword = "keyword", replacement = "replaced";
    for (auto _ : state) {
        std::string result;
        result.reserve(text.size());
        std::size_t done = 0;
        for (std::size_t found = text.find(keyword); found != std::string::npos; found = text.find(keyword, done)) {
            result.append(text, done, found - done);
            result.append(replacement);
            done = found + keyword.size();
        }
        result.append(text, done);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainByteReplace1MiB)->Unit(benchmark::kMicrosecond);

void BM_KeywordModification1MiB(benchmark::State& state) {
    const bool ascii = state.range(0) == 1;
    const bool caseInsensitive = state.range(1) == 1;
    const std::string text = body(ascii);
    const auto modification = StringModification::keyword("keyword", "replaced", caseInsensitive);
    for (auto _ : state) {
        auto result = modification.apply(text);
        if (!result) state.SkipWithError("the keyword was not found");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KeywordModification1MiB)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->ArgNames({"ascii", "caseInsensitive"})
    ->Unit(benchmark::kMicrosecond);

} // namespace
