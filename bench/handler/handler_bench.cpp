// What one 1 KiB file answer costs in the handlers, without sockets: a GET
// parsed from memory and dispatched through the route table the server runs
// with (file_server_table), its answer written into memory.
//
// The rows differ only in the conditional header the request carries, so the
// difference between them is the cost of the validators and of evaluating
// the condition:
//   plain             no conditional header
//   if_none_match     a tag that matches nothing: the full 200 answer
//   if_modified_since a date before the file's: the full 200 answer
//   not_modified      the file's own ETag, taken from a first answer: 304
//                     where the server sends validators, else a 200
// Each row's label is the status line, so a reader sees which answer was
// measured. The request log line of every answer goes to standard output as
// in the server; standard output is /dev/null here, and the report goes to
// standard error.
#include "handler/file_server.hpp"
#include "handler/route_table.hpp"
#include "testing/exchange.hpp"
#include "testing/temp_root.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

using brenvale::handler::file_server_table;
using brenvale::handler::RouteTable;
namespace testing = brenvale::testing;

std::string get_1k(const std::string& extra_headers) {
    return "GET /1k.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n" + extra_headers + "\r\n";
}

void serve(benchmark::State& state, const std::string& extra_headers) {
    testing::TempRoot root;
    root.write("1k.txt", std::string(1024, 'x'));
    const RouteTable table = file_server_table();
    const std::string request = get_1k(extra_headers);
    testing::Response first = testing::round_trip(table, request);
    if (!first.error.empty()) {
        state.SkipWithError(first.error.c_str());
        return;
    }
    for (auto _ : state) {
        testing::Response r = testing::round_trip(table, request);
        benchmark::DoNotOptimize(r.raw.data());
    }
    state.SetLabel(first.status_line);
}

void plain(benchmark::State& state) { serve(state, ""); }

void if_none_match(benchmark::State& state) { serve(state, "If-None-Match: \"no-such-tag\"\r\n"); }

void if_modified_since(benchmark::State& state) {
    serve(state, "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n");
}

void not_modified(benchmark::State& state) {
    testing::TempRoot root;
    root.write("1k.txt", std::string(1024, 'x'));
    const RouteTable table = file_server_table();
    // Without validators there is no tag to send back: the request then
    // carries one that cannot match, and the label shows the 200.
    testing::Response plain_answer = testing::round_trip(table, get_1k(""));
    auto tag = plain_answer.headers.find("ETag");
    const std::string request =
        get_1k("If-None-Match: " + (tag != plain_answer.headers.end() ? tag->second : "\"none\"") + "\r\n");
    testing::Response first = testing::round_trip(table, request);
    for (auto _ : state) {
        testing::Response r = testing::round_trip(table, request);
        benchmark::DoNotOptimize(r.raw.data());
    }
    state.SetLabel(first.status_line);
}

} // namespace

BENCHMARK(plain);
BENCHMARK(if_none_match);
BENCHMARK(if_modified_since);
BENCHMARK(not_modified);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
        std::cerr << "cannot send standard output to /dev/null\n";
        return 1;
    }
    ::close(null);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_None);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
