// What the header maps cost one plain GET of a file: the request's headers
// stored and looked up as the connection and the file handler look them up
// (most of those names are absent), and the answer's headers set. The map is
// cleared and filled again each round, as a connection's is.
//   request_headers  4 headers stored, 14 lookups (3 present, 11 absent)
//   response_headers 6 headers set, 2 lookups
#include "http/header_map.hpp"

#include <benchmark/benchmark.h>

#include <string_view>

namespace {

using brenvale::http::HeaderMap;

void request_headers(benchmark::State& state) {
    static constexpr std::string_view kAsked[] = {
        "Connection", "Transfer-Encoding", "Content-Length", "Expect",        "If-Match",
        "If-Unmodified-Since", "If-None-Match", "If-Modified-Since", "Range", "If-Range",
        "Authorization", "Connection", "Host", "Connection",
    };
    HeaderMap headers;
    for (auto _ : state) {
        headers.clear();
        headers.insert_or_assign("Host", "127.0.0.1:8080");
        headers.insert_or_assign("User-Agent", "curl/7.88.1");
        headers.insert_or_assign("Accept", "*/*");
        headers.insert_or_assign("Connection", "keep-alive");
        for (std::string_view name : kAsked)
            benchmark::DoNotOptimize(headers.find(name));
    }
}

void response_headers(benchmark::State& state) {
    HeaderMap headers;
    for (auto _ : state) {
        headers.clear();
        headers.insert_or_assign("Accept-Ranges", "bytes");
        headers.insert_or_assign("Content-Type", "application/octet-stream");
        headers.insert_or_assign("Content-Length", "1024");
        headers.insert_or_assign("ETag", "\"400-18f495c7bd964f03\"");
        headers.insert_or_assign("Last-Modified", "Fri, 25 Dec 2026 19:27:16 GMT");
        benchmark::DoNotOptimize(headers.find("Content-Length"));
        headers.insert_or_assign("Connection", "keep-alive");
        benchmark::DoNotOptimize(headers.find("Connection"));
    }
}

BENCHMARK(request_headers);
BENCHMARK(response_headers);

} // namespace

BENCHMARK_MAIN();
