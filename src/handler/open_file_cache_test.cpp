#include "handler/open_file_cache.hpp"

#include "os/fd.hpp"
#include "testing/temp_root.hpp"

#include <gtest/gtest.h>

#include <cerrno>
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
    cache.store(name, stat_of(name), fd, cache.generation(name));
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
        cache.store(name, stat_of(name), kept, cache.generation(name));
        ASSERT_EQ(cache.find(name, stat_of(name)), kept) << c.what;
        c.apply();
        EXPECT_EQ(cache.find(name, stat_of(name)), nullptr) << c.what;
        EXPECT_EQ(cache.find(name, stat_of(name)), nullptr) << c.what << " (entry dropped)";
    }
    cache.store(name, stat_of(name), open_fd(name), cache.generation(name));
    cache.forget(name);
    EXPECT_EQ(cache.find(name, stat_of(name)), nullptr);
}

TEST(OpenFileCacheTest, HoldsABoundedNumberOfDescriptors) {
    testing::TempRoot root;
    OpenFileCache cache(32);
    for (int i = 0; i < 500; ++i) {
        std::string name = root.at("f" + std::to_string(i));
        root.write("f" + std::to_string(i), "x");
        cache.store(name, stat_of(name), open_fd(name), cache.generation(name));
    }
    EXPECT_LE(cache.size(), 32u + 16u); // rounded up per shard
    OpenFileCache none(0);
    const std::string name = root.at("f1");
    none.store(name, stat_of(name), open_fd(name), none.generation(name));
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
    cache.store(name, stat_of(name), open_fd(name), cache.generation(name));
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
        cache.store(name, stat_of(name), std::move(fd), cache.generation(name));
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
        cache.store(name, stat_of(name), std::move(fd), cache.generation(name));
    }
    ASSERT_EQ(::unlink(name.c_str()), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10 * OpenFileCache::kIdleLimit;
    while (!kept.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(kept.expired());
    EXPECT_EQ(cache.size(), 0u);
}

// A cache on a hand-moved clock whose stats are counted.
struct CountingCache {
    OpenFileCache::Clock::time_point now{};
    int stats = 0;
    OpenFileCache cache{16, [this] { return now; }, [this](const std::string& name, struct stat& st) {
                            ++stats;
                            return ::stat(name.c_str(), &st) == 0 ? 0 : errno;
                        }};

    // What a file answer does: look up, and on a miss open and keep.
    OpenFileCache::Lookup serve(const std::string& name, bool recheck = false) {
        OpenFileCache::Lookup found = cache.look_up(name, recheck);
        if (found.error == 0 && S_ISREG(found.st.st_mode) && !found.fd) {
            auto fd = open_fd(name);
            struct stat st {};
            EXPECT_EQ(::fstat(fd->get(), &st), 0) << name;
            cache.store(name, st, fd, found.generation);
        }
        return found;
    }
};

// Within the window a name is answered from the entry, without a stat, even
// when the file changed behind the cache's back; the first look-up past it
// stats, sees the change and drops the entry.
TEST(OpenFileCacheTest, WithinTheValidWindowNoStatIsMade) {
    using namespace std::chrono_literals;
    testing::TempRoot root;
    root.write("a.txt", "first");
    const std::string name = root.at("a.txt");
    CountingCache c;
    ASSERT_EQ(c.serve(name).error, 0);
    ASSERT_EQ(c.stats, 1);
    const struct stat first = stat_of(name);

    struct Step {
        const char* what;
        std::chrono::milliseconds after; // since the previous step
        bool change;                     // rewrite the file (a new size) first
        bool recheck;                    // the look-up asks for current metadata
        int stats;                       // stats made by this look-up
        bool kept;                       // answered with the kept descriptor
        off_t size;                      // the size it answers with
    };
    // Stored at 0 ms, when its metadata last matched.
    const Step steps[] = {
        {"at once",                                             0ms,    false, false, 0, true,  5},
        {"just inside the window",                              999ms,  false, false, 0, true,  5},
        {"changed inside the window: the entry still answers",  0ms,    true,  false, 0, true,  5},
        {"past the window: a stat sees the change",             1ms,    false, false, 1, false, 13},
        {"the fresh entry answers within its window",           500ms,  false, false, 0, true,  13},
        {"past it, unchanged: one stat renews the entry",       1000ms, false, false, 1, true,  13},
        {"within the renewed window",                           999ms,  false, false, 0, true,  13},
        {"a recheck inside the window stats",                   0ms,    false, true,  1, true,  13},
        {"changed, a recheck inside the window sees it",        0ms,    true,  true,  1, false, 5},
    };
    const char* contents[] = {"first", "second longer"};
    int version = 0;
    for (const Step& s : steps) {
        c.now += s.after;
        if (s.change)
            root.write("a.txt", contents[version = 1 - version]);
        const int before = c.stats;
        OpenFileCache::Lookup found = c.serve(name, s.recheck);
        EXPECT_EQ(found.error, 0) << s.what;
        EXPECT_EQ(c.stats - before, s.stats) << s.what;
        EXPECT_EQ(found.fd != nullptr, s.kept) << s.what;
        EXPECT_EQ(found.st.st_size, s.size) << s.what;
    }
    EXPECT_EQ(first.st_size, 5);
}

// The server's own change of a file is seen by the next look-up, however
// soon: forget() ends the window, and a descriptor opened before the change
// is not kept after it.
TEST(OpenFileCacheTest, ForgetEndsTheWindowAtOnce) {
    testing::TempRoot root;
    root.write("a.txt", "first");
    const std::string name = root.at("a.txt");
    CountingCache c;
    (void)c.serve(name);
    ASSERT_NE(c.serve(name).fd, nullptr);

    root.write("a.txt", "second version");
    c.cache.forget(name);
    OpenFileCache::Lookup found = c.serve(name);
    EXPECT_EQ(found.st.st_size, 14);
    EXPECT_EQ(found.fd, nullptr);
    EXPECT_EQ(c.stats, 2);

    // A request that looked up (and opened) before the change, storing
    // after the change's forget(), keeps nothing.
    root.write("b.txt", "old");
    const std::string other = root.at("b.txt");
    OpenFileCache::Lookup early = c.cache.look_up(other);
    auto old_fd = open_fd(other);
    root.write("b.txt", "new content");
    c.cache.forget(other);
    c.cache.store(other, early.st, old_fd, early.generation);
    OpenFileCache::Lookup later = c.cache.look_up(other);
    EXPECT_EQ(later.fd, nullptr);
    EXPECT_EQ(later.st.st_size, 11);
}

// Only regular files are kept: a missing name and a directory are stat'ed
// on every look-up, and a name that went missing drops its entry.
TEST(OpenFileCacheTest, MissingNamesAndDirectoriesAreLookedUpEveryTime) {
    testing::TempRoot root;
    root.write("dir/a.txt", "a");
    root.write("gone.txt", "soon deleted");
    struct Case {
        const char* what;
        std::string name;
        int error;
    };
    const Case cases[] = {
        {"missing", root.at("missing.txt"), ENOENT},
        {"directory", root.at("dir"), 0},
    };
    for (const Case& k : cases) {
        CountingCache c;
        for (int i = 1; i <= 3; ++i) {
            EXPECT_EQ(c.serve(k.name).error, k.error) << k.what;
            EXPECT_EQ(c.stats, i) << k.what;
        }
        EXPECT_EQ(c.cache.size(), 0u) << k.what;
    }
    CountingCache c;
    const std::string gone = root.at("gone.txt");
    (void)c.serve(gone);
    ASSERT_EQ(c.cache.size(), 1u);
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    c.now += OpenFileCache::kValidWindow;
    EXPECT_EQ(c.serve(gone).error, ENOENT);
    EXPECT_EQ(c.cache.size(), 0u);
}

} // namespace
} // namespace brenvale::handler
