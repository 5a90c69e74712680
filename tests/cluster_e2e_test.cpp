// The several-machines example (examples/cluster): nginx in front of three
// brenvale origins on loopback, started by the example's own script. Skipped
// when nginx is not installed.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace brenvale::e2e {
namespace {

using namespace std::chrono_literals;

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

// The value of header `name` in a response head, or "".
std::string header(const std::string& response, const std::string& name) {
    const std::string head = response.substr(0, response.find("\r\n\r\n")) + "\r\n";
    std::smatch m;
    if (!std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
        return "";
    return m[1].str();
}

std::string body(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// The example's script running with a given tree, its own ports and state
// directory; stopped (and its four servers with it) on destruction.
class Cluster {
public:
    Cluster(const TempDir& tree, const TempDir& state, int cache_seconds) : state_(state) {
        front_ = free_port();
        for (std::uint16_t& p : origins_)
            p = free_port();
        const std::string command = "setsid " + std::string(BRENVALE_CLUSTER_SCRIPT) + " -b " + BRENVALE_BINARY +
                                    " -r " + tree.path() + " -f " + std::to_string(front_) + " -o '" +
                                    std::to_string(origins_[0]) + " " + std::to_string(origins_[1]) + " " +
                                    std::to_string(origins_[2]) + "' -s " + state.path() + " -c " +
                                    std::to_string(cache_seconds) + " >" + state.at("run.out") + " 2>&1 & echo $!";
        pid_ = std::stoi(shell(command).second);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (file_text(state.at("run.out")).find("ready: ") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || ::kill(pid_, 0) != 0)
                throw std::runtime_error("the cluster did not start: " + file_text(state.at("run.out")));
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Cluster() {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 250 && ::kill(pid_, 0) == 0; ++i)
            std::this_thread::sleep_for(20ms);
        ::kill(-pid_, SIGKILL); // whatever is left of its process group
    }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    [[nodiscard]] std::uint16_t front() const { return front_; }
    [[nodiscard]] std::uint16_t origin(int i) const { return origins_[static_cast<std::size_t>(i)]; }
    [[nodiscard]] int origin_pid(int i) const {
        return std::stoi(file_text(state_.at("origin" + std::to_string(i + 1) + ".pid")));
    }
    // The request logs of the three origins, one after the other.
    [[nodiscard]] std::string origin_logs() const {
        std::string all;
        for (int i = 1; i <= 3; ++i)
            all += file_text(state_.at("origin" + std::to_string(i) + ".log"));
        return all;
    }
    [[nodiscard]] std::string origin_log(int i) const {
        return file_text(state_.at("origin" + std::to_string(i + 1) + ".log"));
    }

private:
    const TempDir& state_;
    std::uint16_t front_ = 0;
    std::array<std::uint16_t, 3> origins_{};
    int pid_ = -1;
};

const std::string kPage = "<html><body>the same page on every origin</body></html>\n";

// Copies made with the times kept give every file one ETag on all origins,
// so a cache can revalidate an entry with whichever origin it reaches: the
// origin answers 304 and the cache serves the body it holds.
TEST(ClusterE2E, OriginsAgreeOnValidatorsAndTheCacheRevalidates) {
    if (!have("nginx"))
        GTEST_SKIP() << "nginx is not installed";
    TempDir tree;
    tree.write("page.html", kPage);
    TempDir state;
    Cluster cluster(tree, state, 2);

    std::string tags[3];
    for (int i = 0; i < 3; ++i) {
        std::string answer = exchange(cluster.origin(i), "HEAD /page.html HTTP/1.1\r\n\r\n");
        tags[i] = header(answer, "ETag");
        EXPECT_NE(tags[i], "") << "origin " << i + 1 << ": " << answer;
        EXPECT_NE(header(answer, "Last-Modified"), "") << "origin " << i + 1 << ": " << answer;
    }
    EXPECT_EQ(tags[0], tags[1]);
    EXPECT_EQ(tags[1], tags[2]);

    const std::string get = "GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::string first = exchange(cluster.front(), get);
    EXPECT_EQ(header(first, "X-Cache-Status"), "MISS") << first;
    EXPECT_EQ(body(first), kPage);
    std::string second = exchange(cluster.front(), get);
    EXPECT_EQ(header(second, "X-Cache-Status"), "HIT") << second;
    EXPECT_EQ(body(second), kPage);

    // The entry is fresh for two seconds: ask until nginx has to revalidate.
    std::string later;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        std::this_thread::sleep_for(100ms);
        later = exchange(cluster.front(), get);
    } while (header(later, "X-Cache-Status") == "HIT" && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(header(later, "X-Cache-Status"), "REVALIDATED") << later;
    EXPECT_EQ(body(later), kPage);
    // An origin writes a request's line once its loop has nothing more to
    // do at once, which may be just after the answer has left.
    std::string logs = cluster.origin_logs();
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         count_of(logs, " 304 NOT MODIFIED\n") == 0 && std::chrono::steady_clock::now() < until;
         logs = cluster.origin_logs())
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count_of(logs, "GET /page.html 200 OK\n"), 1u) << logs;
    EXPECT_EQ(count_of(logs, "GET /page.html 304 NOT MODIFIED\n"), 1u) << logs;
}

// An origin killed in the middle of a load test costs no request: nginx
// tries the next origin for a refused or broken connection.
TEST(ClusterE2E, KillingAnOriginLosesNoRequest) {
    if (!have("nginx"))
        GTEST_SKIP() << "nginx is not installed";
    if (!have("ab"))
        GTEST_SKIP() << "ab (apache2-utils) is not installed";
    TempDir tree;
    std::string content;
    for (int i = 0; i < 1024; ++i)
        content += static_cast<char>('a' + i % 26);
    tree.write("1k.txt", content);
    TempDir state;
    Cluster cluster(tree, state, 60);

    std::atomic<bool> finished{false};
    std::pair<int, std::string> result;
    std::thread load([&] {
        // Past the cache, so that every request reaches an origin.
        result =
            shell("ab -k -n 2000 -c 16 -H 'X-Bypass-Cache: 1' http://127.0.0.1:" + std::to_string(cluster.front()) +
                  "/1k.txt 2>&1");
        finished = true;
    });
    // Once the second origin has answered a share of the requests.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count_of(cluster.origin_log(1), "\n") < 100 && !finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const bool killed_during_load = !finished;
    const int victim = cluster.origin_pid(1);
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    load.join();
    EXPECT_TRUE(killed_during_load) << "the load ended before the kill";
    const auto& [status, out] = result;
    EXPECT_EQ(status, 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Complete requests:\\s*([0-9]+)"))) << out;
    EXPECT_EQ(m[1].str(), "2000") << out;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Failed requests:\\s*([0-9]+)"))) << out;
    EXPECT_EQ(m[1].str(), "0") << out;
    EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
    // Every request reached an origin, past the cache. The killed one may
    // have answered some of its last requests (at most one per connection
    // in flight) without living to log them.
    const std::size_t survivors =
        count_of(cluster.origin_log(0), " 200 OK\n") + count_of(cluster.origin_log(2), " 200 OK\n");
    EXPECT_GE(survivors + count_of(cluster.origin_log(1), " 200 OK\n") + 16, 2000u);
    EXPECT_GT(survivors, 1000u);
}

} // namespace
} // namespace brenvale::e2e
