#include "handler/open_file_cache.hpp"

#include "os/fd.hpp"
#include "testing/temp_root.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <optional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brenvale::handler {
namespace {

OpenFileCache::SharedFd open_fd(const std::string& name) {
    return std::make_shared<const KeptFile>(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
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

// Which files keep their bytes: small regular ones whose change time has
// settled by the time they are read, with every byte their size announces.
TEST(KeptFileTest, OnlyASettledSmallRegularFileKeepsItsBytes) {
    testing::TempRoot root;
    root.write("small.txt", "small content");
    root.write("edge.bin", std::string(KeptFile::kKeptBytes, 'e'));
    root.write("big.bin", std::string(KeptFile::kKeptBytes + 1, 'b'));
    root.write("empty.txt", "");
    ASSERT_EQ(::mkfifo(root.at("fifo").c_str(), 0600), 0);
    const auto open_name = [&](const char* name) {
        return ::open(root.at(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    };
    const auto at = [](const struct stat& st, long seconds_after_change, long nanoseconds = 0) {
        timespec t = st.st_ctim;
        t.tv_sec += seconds_after_change;
        t.tv_nsec += nanoseconds;
        return t;
    };
    const long settled = KeptFile::kSettledAge.count();
    struct Case {
        const char* name;
        long seconds_after_change;
        long nanoseconds;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"small.txt", settled, 0, "small content"},
        {"small.txt", settled + 60, 0, "small content"},
        {"small.txt", settled - 1, 999'999'999, std::nullopt}, // a nanosecond short of settled
        {"small.txt", 0, 0, std::nullopt},
        {"small.txt", -5, 0, std::nullopt}, // a change time ahead of the clock
        {"edge.bin", settled, 0, std::string(KeptFile::kKeptBytes, 'e')},
        {"big.bin", settled, 0, std::nullopt},
        {"empty.txt", settled, 0, std::nullopt},
        {"fifo", settled, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const int fd = open_name(c.name);
        ASSERT_GE(fd, 0) << c.name;
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        timespec now = at(st, c.seconds_after_change, c.nanoseconds);
        if (now.tv_nsec >= 1'000'000'000) {
            now.tv_sec += 1;
            now.tv_nsec -= 1'000'000'000;
        }
        const KeptFile kept = KeptFile::with_small_content(fd, st, now);
        EXPECT_EQ(kept.get(), fd) << c.name;
        EXPECT_EQ(kept.bytes, c.bytes) << c.name << " at " << c.seconds_after_change << " s";
    }

    // A file that became shorter than the metadata in hand reads short and
    // keeps nothing: the answer reads the file and sees the shortfall.
    const int fd = open_name("small.txt");
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::truncate(root.at("small.txt").c_str(), 5), 0);
    EXPECT_EQ(KeptFile::with_small_content(fd, st, at(st, settled + 1)).bytes, std::nullopt);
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
    std::weak_ptr<const KeptFile> kept;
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
    std::weak_ptr<const KeptFile> kept;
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

// A thread that runs one job at a time for the test and lives between jobs,
// as an event loop does, so that what the cache keeps for the thread stays.
class LoopThread {
public:
    LoopThread() : thread_([this] { serve(); }) {}
    ~LoopThread() {
        {
            std::scoped_lock lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs `job` on the thread and waits for it to finish.
    void run(const std::function<void()>& job) {
        std::unique_lock lock(mutex_);
        job_ = &job;
        done_ = false;
        wake_.notify_all();
        wake_.wait(lock, [&] { return done_; });
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return job_ != nullptr || stop_; });
            if (!job_)
                return;
            const std::function<void()>* job = std::exchange(job_, nullptr);
            lock.unlock();
            (*job)();
            lock.lock();
            done_ = true;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void()>* job_ = nullptr;
    bool done_ = false;
    bool stop_ = false;
    std::thread thread_; // last: started once the rest is ready
};

// Whether descriptor `fd` is open in this process.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// An event loop that served a file from its own copy of the entry sees the
// server's forget() of it, made on another thread, on its very next request.
TEST(OpenFileCacheTest, ForgetOnOneThreadIsSeenByAnotherThreadsCopy) {
    testing::TempRoot root;
    const std::string name = root.at("a.txt");
    enum class Action { LookUp, Find };
    struct Case {
        const char* what;
        Action action;
    };
    const Case cases[] = {
        {"look-up",                                        Action::LookUp},
        {"find with the metadata from before the forget", Action::Find},
    };
    for (const Case& k : cases) {
        root.write("a.txt", "first");
        const struct stat first = stat_of(name);
        CountingCache c;
        LoopThread loop;
        for (int i = 0; i < 3; ++i) // stored, then copied, then answered from the copy
            loop.run([&] { ASSERT_EQ(c.serve(name).error, 0); });
        ASSERT_EQ(c.stats, 1) << k.what;

        root.write("a.txt", "second version");
        c.cache.forget(name);
        if (k.action == Action::LookUp) {
            OpenFileCache::Lookup after;
            loop.run([&] { after = c.serve(name); });
            EXPECT_EQ(after.st.st_size, 14) << k.what;
            EXPECT_EQ(after.fd, nullptr) << k.what;
            EXPECT_EQ(c.stats, 2) << k.what;
        } else {
            OpenFileCache::SharedFd found;
            loop.run([&] { found = c.cache.find(name, first); });
            EXPECT_EQ(found, nullptr) << k.what;
        }
    }
}

// A thread's copy is trusted without a stat only within the window of the
// shared entry it came from, and answers find only within the idle limit.
TEST(OpenFileCacheTest, ThreadCopiesHonourTheWindowAndTheIdleLimit) {
    using namespace std::chrono_literals;
    testing::TempRoot root;
    root.write("a.txt", "a");
    const std::string name = root.at("a.txt");
    const struct stat st = stat_of(name);
    CountingCache c;
    ASSERT_EQ(c.serve(name).error, 0);
    std::weak_ptr<const KeptFile> kept = c.cache.look_up(name).fd; // copied by this thread
    ASSERT_FALSE(kept.expired());

    enum class Action { LookUp, Find };
    struct Step {
        const char* what;
        std::chrono::milliseconds after; // since the previous step
        Action action;
        int stats; // stats made by this step
        bool kept; // answered with the kept descriptor
    };
    // Stored and copied at 0 ms.
    const Step steps[] = {
        {"look-up within the window",          999ms,  Action::LookUp, 0, true},
        {"look-up past the window stats",      1ms,    Action::LookUp, 1, true},
        {"look-up within the renewed window",  999ms,  Action::LookUp, 0, true},
        {"find just within the idle limit",    1999ms, Action::Find,   0, true},
        {"find at the idle limit misses",      2000ms, Action::Find,   0, false},
        {"the name is looked up anew",         0ms,    Action::LookUp, 1, false},
    };
    for (const Step& s : steps) {
        c.now += s.after;
        const int before = c.stats;
        const bool answered = s.action == Action::LookUp ? c.cache.look_up(name).fd != nullptr
                                                         : c.cache.find(name, st) != nullptr;
        EXPECT_EQ(c.stats - before, s.stats) << s.what;
        EXPECT_EQ(answered, s.kept) << s.what;
    }
    EXPECT_TRUE(kept.expired()) << "descriptor still open";
    EXPECT_EQ(c.cache.size(), 0u);
}

// What a thread's table holds is swept like the shared entries: a copy
// whose shared entry is gone, a copy of an ended thread, a copy unused for
// the limit. A copy in use keeps its shared entry through the sweep.
TEST(OpenFileCacheTest, SweepClosesDescriptorsHeldOnlyByAThreadsTable) {
    using namespace std::chrono_literals;
    testing::TempRoot root;
    root.write("a.txt", "a");
    const std::string name = root.at("a.txt");

    struct Case {
        const char* what;
        bool forget;      // the shared entry is forgotten after the copy is made
        bool thread_ends; // the thread that made the copy ends before the sweep
    };
    const Case cases[] = {
        {"forgotten, the thread lives", true,  false},
        {"forgotten, the thread ended", true,  true},
    };
    for (const Case& k : cases) {
        CountingCache c;
        int number = -1;
        std::weak_ptr<const KeptFile> kept;
        {
            auto loop = std::make_unique<LoopThread>();
            for (int i = 0; i < 2; ++i) // stored, then copied
                loop->run([&] { ASSERT_EQ(c.serve(name).error, 0); });
            loop->run([&] {
                OpenFileCache::SharedFd fd = c.cache.find(name, stat_of(name));
                ASSERT_NE(fd, nullptr);
                number = fd->get();
                kept = fd;
            });
            if (k.forget)
                c.cache.forget(name);
            ASSERT_FALSE(kept.expired()) << k.what << ": held by the thread's table";
            if (k.thread_ends)
                loop.reset();
            c.cache.sweep();
            EXPECT_TRUE(kept.expired()) << k.what;
            EXPECT_FALSE(is_open(number)) << k.what;
        }
    }

    // Stored and copied at 0 ms; the thread answers from its copy at 1500 ms.
    CountingCache c;
    LoopThread loop;
    int number = -1;
    std::weak_ptr<const KeptFile> kept;
    for (int i = 0; i < 2; ++i)
        loop.run([&] { ASSERT_EQ(c.serve(name).error, 0); });
    c.now += 1500ms;
    loop.run([&] {
        OpenFileCache::SharedFd fd = c.cache.find(name, stat_of(name));
        ASSERT_NE(fd, nullptr);
        number = fd->get();
        kept = fd;
    });
    struct Step {
        const char* what;
        std::chrono::milliseconds after; // since the previous step
        bool kept;
    };
    const Step steps[] = {
        {"used 999 ms ago: kept, with its shared entry",              999ms, true},
        {"used 1 s ago: would pass the limit before the next sweep", 1ms,   false},
    };
    for (const Step& s : steps) {
        c.now += s.after;
        c.cache.sweep();
        EXPECT_EQ(c.cache.size(), s.kept ? 1u : 0u) << s.what;
        EXPECT_EQ(!kept.expired(), s.kept) << s.what;
        EXPECT_EQ(is_open(number), s.kept) << s.what;
    }
}

// A cache destroyed while threads that used it live on leaves no descriptor
// in their tables, however many caches come and go on one thread; and a
// thread that uses more caches at once than it keeps tables for is still
// answered rightly by each.
TEST(OpenFileCacheTest, DestroyedCacheLeavesNoDescriptorInThreadTables) {
    testing::TempRoot root;
    root.write("a.txt", "first");
    const std::string name = root.at("a.txt");
    LoopThread loop;
    for (int round = 0; round < 20; ++round) {
        auto c = std::make_unique<CountingCache>();
        std::vector<int> numbers;
        std::vector<std::weak_ptr<const KeptFile>> kept;
        const std::function<void()> serve_and_keep = [&] {
            for (int i = 0; i < 2; ++i) // stored, then copied
                (void)c->serve(name);
            OpenFileCache::SharedFd fd = c->cache.find(name, stat_of(name));
            ASSERT_NE(fd, nullptr);
            numbers.push_back(fd->get());
            kept.push_back(fd);
        };
        loop.run(serve_and_keep);
        serve_and_keep(); // this thread too
        c->cache.forget(name);
        for (std::size_t i = 0; i < kept.size(); ++i)
            ASSERT_FALSE(kept[i].expired()) << "round " << round << ", copy " << i << ": held by a thread's table";
        c.reset();
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_TRUE(kept[i].expired()) << "round " << round << ", copy " << i;
            EXPECT_FALSE(is_open(numbers[i])) << "round " << round << ", copy " << i;
        }
    }

    std::vector<std::unique_ptr<CountingCache>> caches;
    for (int i = 0; i < 10; ++i)
        caches.push_back(std::make_unique<CountingCache>());
    for (auto& c : caches)
        for (int i = 0; i < 3; ++i)
            ASSERT_NE(c->serve(name).st.st_size, 0);
    root.write("a.txt", "second version");
    for (std::size_t i = 0; i < caches.size(); ++i) {
        caches[i]->cache.forget(name);
        OpenFileCache::Lookup found = caches[i]->serve(name);
        EXPECT_EQ(found.st.st_size, 14) << "cache " << i;
        EXPECT_EQ(found.fd, nullptr) << "cache " << i;
    }
}

// Event loops answering from their copies while another thread rewrites
// and forgets the files: every answer pairs a descriptor with its own
// file's metadata, and once the writer is done every loop sees the last
// version.
TEST(OpenFileCacheTest, LoopsServingWhileFilesChangeAgreeWithTheFiles) {
    using namespace std::chrono_literals;
    testing::TempRoot root;
    const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt"};
    for (const std::string& f : files)
        root.write(f, "0");
    std::atomic<std::int64_t> ms{0};
    OpenFileCache cache(16, [&] { return OpenFileCache::Clock::time_point{} + std::chrono::milliseconds(ms.load()); });
    std::atomic<bool> writing{true};
    std::atomic<int> mismatches{0};
    auto serve = [&](const std::string& name) {
        OpenFileCache::Lookup found = cache.look_up(name);
        if (found.error != 0 || !S_ISREG(found.st.st_mode))
            return found.st;
        OpenFileCache::SharedFd fd = found.fd ? found.fd : cache.find(name, found.st);
        if (!fd) {
            const std::uint64_t generation = cache.generation(name);
            fd = open_fd(name);
            struct stat st {};
            if (!fd->valid() || ::fstat(fd->get(), &st) != 0)
                return found.st;
            cache.store(name, st, fd, generation);
            return st;
        }
        struct stat opened {};
        if (::fstat(fd->get(), &opened) != 0 || opened.st_ino != found.st.st_ino)
            ++mismatches;
        return found.st;
    };
    std::vector<std::jthread> loops;
    std::vector<off_t> last_seen(4);
    for (std::size_t l = 0; l < last_seen.size(); ++l) {
        loops.emplace_back([&, l] {
            std::size_t i = l;
            while (writing.load())
                (void)serve(root.at(files[i++ % files.size()]));
            // The writer is done: every file has its last version.
            last_seen[l] = serve(root.at(files[l % files.size()])).st_size;
        });
    }
    // Each version replaces the file by a rename (a new inode) and is
    // forgotten, as the server's uploads are.
    std::string content = "0";
    for (int version = 1; version <= 300; ++version) {
        content.push_back('x');
        const std::string& f = files[static_cast<std::size_t>(version) % files.size()];
        root.write("new.tmp", content);
        ASSERT_EQ(::rename(root.at("new.tmp").c_str(), root.at(f).c_str()), 0);
        cache.forget(root.at(f));
        if (version % 50 == 0) {
            ms += 500;
            cache.sweep();
        }
    }
    const std::vector<off_t> final_sizes = {static_cast<off_t>(stat_of(root.at(files[0])).st_size),
                                            static_cast<off_t>(stat_of(root.at(files[1])).st_size),
                                            static_cast<off_t>(stat_of(root.at(files[2])).st_size)};
    writing = false;
    loops.clear();
    EXPECT_EQ(mismatches.load(), 0);
    for (std::size_t l = 0; l < last_seen.size(); ++l)
        EXPECT_EQ(last_seen[l], final_sizes[l % files.size()]) << "loop " << l;
}

} // namespace
} // namespace brenvale::handler
