// Route lookup cost of the built-in ".*\.php$" pattern on request paths of
// 64 B, 1 KiB and 8 KiB: a typical path that does not match (a dot in every
// segment), one that matches, and the worst case for this pattern (".php/"
// over and over, where every ".php" starts a look at the rest of the pattern).
// "(.*)\.php$" is the same pattern with a group in front, which the search
// cannot cut short: it shows the cost of trying every start position.
#include "regex/matcher.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using brenvale::regex::compile;
using brenvale::regex::Regex;

std::string typical_path(std::size_t length, std::string_view ending) {
    std::string path;
    while (path.size() + ending.size() < length) {
        path += "/img.v2";
    }
    path.resize(length - ending.size());
    path += ending;
    return path;
}

std::string php_dense_path(std::size_t length) {
    std::string path;
    while (path.size() < length) {
        path += ".php/";
    }
    path.resize(length);
    path.back() = '/';
    return path;
}

const Regex& pattern(std::string_view text) {
    static const Regex php = *compile(R"(.*\.php$)");
    static const Regex grouped = *compile(R"((.*)\.php$)");
    return text == "grouped" ? grouped : php;
}

void run(benchmark::State& state, const Regex& regex, const std::string& path, bool expected) {
    for (auto _ : state) {
        const bool found = brenvale::regex::has_match(regex, path);
        benchmark::DoNotOptimize(found);
        if (found != expected) {
            state.SkipWithError("unexpected result");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(path.size()));
}

void BM_PhpRoute_NoMatch(benchmark::State& state) {
    run(state, pattern("php"), typical_path(static_cast<std::size_t>(state.range(0)), "/index.html"), false);
}
void BM_PhpRoute_Match(benchmark::State& state) {
    run(state, pattern("php"), typical_path(static_cast<std::size_t>(state.range(0)), "/index.php"), true);
}
void BM_PhpRoute_EveryPhp(benchmark::State& state) {
    run(state, pattern("php"), php_dense_path(static_cast<std::size_t>(state.range(0))), false);
}
void BM_PhpRoute_IteratorNoMatch(benchmark::State& state) {
    const std::string path = typical_path(static_cast<std::size_t>(state.range(0)), "/index.html");
    for (auto _ : state) {
        auto matches = brenvale::regex::find_matches(pattern("php"), path, true);
        benchmark::DoNotOptimize(matches.next_match());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(path.size()));
}
void BM_GroupedPhp_NoMatch(benchmark::State& state) {
    run(state, pattern("grouped"), typical_path(static_cast<std::size_t>(state.range(0)), "/index.html"), false);
}

BENCHMARK(BM_PhpRoute_NoMatch)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(BM_PhpRoute_Match)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(BM_PhpRoute_EveryPhp)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(BM_PhpRoute_IteratorNoMatch)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(BM_GroupedPhp_NoMatch)->Arg(64)->Arg(1024)->Arg(8192);

} // namespace

BENCHMARK_MAIN();
