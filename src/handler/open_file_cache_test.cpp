#include "handler/open_file_cache.hpp"

#include "os/fd.hpp"
#include "testing/temp_root.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace brenvale::handler {
namespace {

OpenFileCache::SharedFd open_fd(const std::string& name) {
    return std::make_shared<const os::UniqueFd>(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
}

struct stat stat_of(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
    return st;
}

// A clock that stands still: no entry ages, however slow the test runs.
OpenFileCache::Clock::time_point frozen() {
    return OpenFileCache::Clock::time_point{};
}

TEST(OpenFileCacheTest, KeptDescriptorServesOnlyWhileTheMetadataMatches) {
    testing::TempRoot root;
    root.write("a.txt", "first");
    const std::string name = root.at("a.txt");
    OpenFileCache cache(16, frozen);
    EXPECT_EQ(cache.find(name, stat_of(name)), nullptr);
    auto fd = open_fd(name);
    cache.store(name, stat_of(name), fd);
    EXPECT_EQ(cache.find(name, stat_of(name)), fd);

    struct Change {
        std::string what;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"resized", [&] { root.write("a.txt", "second, longer"); }},
        {"replaced by rename",
         [&] {
             root.write("b.txt", "other content");
             ::rename(root.at("b.txt").c_str(), name.c_str());
         }},
        {"permissions", [&] { ::chmod(name.c_str(), 0600); }},
    };
    for (const Change& c : changes) {
        auto kept = open_fd(name);
        cache.store(name, stat_of(name), kept);
        ASSERT_EQ(cache.find(name, stat_of(name)), kept) << c.what;
        c.apply();
        EXPECT_EQ(cache.find(name, stat_of(name)), nullptr) << c.what;
        EXPECT_EQ(cache.find(name, stat_of(name)), nullptr) << c.what << " (entry dropped)";
    }
    cache.store(name, stat_of(name), open_fd(name));
    cache.forget(name);
    EXPECT_EQ(cache.find(name, stat_of(name)), nullptr);
}

TEST(OpenFileCacheTest, HoldsABoundedNumberOfDescriptors) {
    testing::TempRoot root;
    OpenFileCache cache(32);
    for (int i = 0; i < 500; ++i) {
        std::string name = root.at("f" + std::to_string(i));
        root.write("f" + std::to_string(i), "x");
        cache.store(name, stat_of(name), open_fd(name));
    }
    EXPECT_LE(cache.size(), 32u + 16u); // rounded up per shard
    OpenFileCache none(0);
    const std::string name = root.at("f1");
    none.store(name, stat_of(name), open_fd(name));
    EXPECT_EQ(none.find(name, stat_of(name)), nullptr);
}

// A descriptor that goes unused for the idle limit is closed: on its next
// use, or by a sweep when nothing uses it (a file deleted behind the
// server's back is never asked for again).
TEST(OpenFileCacheTest, DescriptorsUnusedForTheIdleLimitAreReleased) {
    using namespace std::chrono_literals;
    testing::TempRoot root;
    root.write("a.txt", "a");
    const std::string name = root.at("a.txt");
    OpenFileCache::Clock::time_point now{};
    OpenFileCache cache(16, [&] { return now; });

    // The limit counts from the last use; a find exactly at it misses.
    cache.store(name, stat_of(name), open_fd(name));
    now += 2s;
    EXPECT_EQ(cache.find(name, stat_of(name)), nullptr);
    EXPECT_EQ(cache.size(), 0u);

    enum class Action { Find, Sweep };
    struct Step {
        const char* what;
        std::chrono::milliseconds after; // since the previous step
        Action action;
        bool kept;
    };
    // Stored at 0 ms.
    const Step steps[] = {
        {"found just before the limit", 1999ms, Action::Find, true},
        {"found again, the limit counting from the last use", 1999ms, Action::Find, true},
        {"a sweep keeps what outlives the next sweep", 999ms, Action::Sweep, true},
        {"a sweep drops what would pass the limit before the next one", 1ms, Action::Sweep, false},
    };
    now = {};
    std::weak_ptr<const os::UniqueFd> kept;
    {
        auto fd = open_fd(name);
        kept = fd;
        cache.store(name, stat_of(name), std::move(fd));
    }
    for (const Step& s : steps) {
        now += s.after;
        if (s.action == Action::Find)
            EXPECT_EQ(cache.find(name, stat_of(name)) != nullptr, s.kept) << s.what;
        else
            cache.sweep();
        EXPECT_EQ(cache.size(), s.kept ? 1u : 0u) << s.what;
        EXPECT_EQ(!kept.expired(), s.kept) << s.what << " (descriptor open)";
    }
}

// On a server that nobody asks, the cache's own thread lets go of a deleted
// file.
TEST(OpenFileCacheTest, SweeperClosesADeletedFileWhileNothingIsAsked) {
    testing::TempRoot root;
    root.write("gone.txt", "soon deleted");
    const std::string name = root.at("gone.txt");
    OpenFileCache cache(16);
    std::weak_ptr<const os::UniqueFd> kept;
    {
        auto fd = open_fd(name);
        kept = fd;
        cache.store(name, stat_of(name), std::move(fd));
    }
    ASSERT_EQ(::unlink(name.c_str()), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10 * OpenFileCache::kIdleLimit;
    while (!kept.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(kept.expired());
    EXPECT_EQ(cache.size(), 0u);
}

} // namespace
} // namespace brenvale::handler
