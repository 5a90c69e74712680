#include "handler/file_server.hpp"

#include "handler/open_file_cache.hpp"
#include "testing/exchange.hpp"
#include "testing/temp_root.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace brenvale::handler {
namespace {

using testing::TempRoot;

// The descriptors this process has open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

testing::Response get(const RouteTable& table, const std::string& target) {
    ::testing::internal::CaptureStdout();
    testing::Response r = testing::round_trip(table, "GET " + target + " HTTP/1.1\r\n\r\n");
    (void)::testing::internal::GetCapturedStdout();
    return r;
}

// The descriptors a table keeps open are its own: none of them outlives the
// table (a cache shared by the whole process would keep them).
TEST(FileServerTest, KeptFilesCloseWithTheirTable) {
    TempRoot root;
    root.write("a.txt", "a");
    root.write("b.txt", "b");
    const std::size_t baseline = open_descriptors();
    {
        RouteTable table = file_server_table();
        EXPECT_EQ(get(table, "/a.txt").body, "a");
        EXPECT_EQ(get(table, "/b.txt").body, "b");
        RouteTable other = file_server_table();
        EXPECT_EQ(get(other, "/a.txt").body, "a");
    }
    EXPECT_EQ(open_descriptors(), baseline);
}

// A file removed behind the server's back (not through DELETE) must not stay
// open for ever: its space would never be freed.
TEST(FileServerTest, FileDeletedBehindTheServersBackIsClosedWhileTheServerIsQuiet) {
    TempRoot root;
    root.write("big.bin", std::string(1 << 16, 'x'));
    RouteTable table = file_server_table();
    const std::size_t baseline = open_descriptors();
    EXPECT_EQ(get(table, "/big.bin").body.size(), std::size_t{1} << 16);
    EXPECT_EQ(open_descriptors(), baseline + 1); // kept for the next request
    std::filesystem::remove(root.at("big.bin"));
    const auto deadline = std::chrono::steady_clock::now() + 10 * OpenFileCache::kIdleLimit;
    while (open_descriptors() > baseline && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(open_descriptors(), baseline);
}

} // namespace
} // namespace brenvale::handler
