/*
 * Exercises the cache on real files in a temporary directory, since its decisions rest on the
 * metadata that stat reports. One test changes a file in several ways and expects the kept
 * descriptor to be refused each time; the other stores far more files than fit and checks the
 * bound.
 */
#include "server/handler/open_file_cache.hpp"

#include "os/fd.hpp"
#include "testing/temp_root.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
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

TEST(OpenFileCacheTest, KeptDescriptorServesOnlyWhileTheMetadataMatches) {
    testing::TempRoot root;
    root.write("a.txt", "first");
    const std::string name = root.at("a.txt");
    OpenFileCache cache(16);
    EXPECT_EQ(cache.find(name, stat_of(name)), nullptr);
    auto fd = open_fd(name);
    cache.store(name, stat_of(name), fd);
    // Compares shared pointers, so it must be the very object that was stored, not another
    // descriptor of the same file.
    EXPECT_EQ(cache.find(name, stat_of(name)), fd);

    struct Change {
        std::string what;
        std::function<void()> apply;
    };
    // The changes run in order on the same path, each starting from what the last one left. The
    // rename brings in another inode, because both files exist at once before it.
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
        // Proves that the entry was usable before the change, so the miss that follows is due to
        // the change.
        ASSERT_EQ(cache.find(name, stat_of(name)), kept) << c.what;
        c.apply();
        EXPECT_EQ(cache.find(name, stat_of(name)), nullptr) << c.what;
        EXPECT_EQ(cache.find(name, stat_of(name)), nullptr) << c.what << " (entry dropped)";
    }
    cache.store(name, stat_of(name), open_fd(name));
    // The file is untouched since the store, so only forget can explain the miss below.
    cache.forget(name);
    EXPECT_EQ(cache.find(name, stat_of(name)), nullptr);
}

TEST(OpenFileCacheTest, HoldsABoundedNumberOfDescriptors) {
    testing::TempRoot root;
    // 32 over 16 shards allows 2 descriptors in each, far fewer than the 500 files stored.
    OpenFileCache cache(32);
    for (int i = 0; i < 500; ++i) {
        std::string name = root.at("f" + std::to_string(i));
        root.write("f" + std::to_string(i), "x");
        cache.store(name, stat_of(name), open_fd(name));
    }
    EXPECT_LE(cache.size(), 32u + 16u); // rounded up per shard
    // With no capacity, store keeps nothing. The file f1 is left from the loop, so the open and
    // the stat still succeed.
    OpenFileCache none(0);
    const std::string name = root.at("f1");
    none.store(name, stat_of(name), open_fd(name));
    EXPECT_EQ(none.find(name, stat_of(name)), nullptr);
}

} // namespace
} // namespace brenvale::handler
