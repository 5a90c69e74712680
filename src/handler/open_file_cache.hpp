// OpenFileCache: descriptors of recently served regular files, kept open and
// shared by every worker, so that serving a file again costs one stat of its
// path instead of open, fstat and close.
//
// An entry is used only while the path's current metadata (device, inode,
// size, modification and change times, mode) equals what was recorded when
// the descriptor was opened: a file replaced (a new inode), resized, written,
// or given other permissions (the change time moves) is opened anew. Reading
// through a kept descriptor of the same inode gives what a fresh open would.
// The cache holds a bounded number of descriptors.
//
// No descriptor stays open unused for longer than kIdleLimit: a file deleted
// or replaced behind the server's back has its space freed and its tree let
// go within that time. An entry found past the limit is dropped on the spot,
// and a thread that the cache owns sweeps it once every kSweepPeriod, closing
// every descriptor that would pass the limit before the next sweep. The
// thread is stopped and joined when the cache is destroyed.
#pragma once

#include "os/fd.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>

namespace brenvale::handler {

class OpenFileCache {
public:
    using SharedFd = std::shared_ptr<const os::UniqueFd>;
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds kIdleLimit{2};
    static constexpr std::chrono::seconds kSweepPeriod{1};

    // At most `capacity` descriptors are kept, swept by the cache's own
    // thread. When that thread cannot be started the cache keeps nothing.
    explicit OpenFileCache(std::size_t capacity);
    // For tests: entries age by `clock`, and no thread sweeps; sweep() does.
    OpenFileCache(std::size_t capacity, std::function<Clock::time_point()> clock);
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    // The capacity for a server: 256, or a quarter of the descriptor limit
    // when that is less, so that kept files never starve the connections.
    [[nodiscard]] static std::size_t default_capacity();

    // The kept descriptor of `name` when `current` (the path's metadata now)
    // matches the recorded one and it was used within kIdleLimit; null
    // otherwise.
    [[nodiscard]] SharedFd find(const std::string& name, const struct stat& current);
    // Keeps `fd`, opened for `name`, with its metadata `st`.
    void store(const std::string& name, const struct stat& st, SharedFd fd);
    // Drops the entry of `name` (the path names nothing any more).
    void forget(const std::string& name);
    // Drops every entry last used kIdleLimit minus kSweepPeriod ago or
    // earlier: those that would pass the limit before the next sweep.
    void sweep();

    [[nodiscard]] std::size_t size();

private:
    struct Entry {
        dev_t dev;
        ino_t ino;
        off_t size;
        timespec mtime;
        timespec ctime;
        mode_t mode;
        SharedFd fd;
        Clock::time_point last_used;
    };
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, Entry> entries;
    };
    static constexpr std::size_t kShards = 16;

    Shard& shard_for(const std::string& name);
    void run_sweeps(std::stop_token stop);

    std::size_t per_shard_;
    std::function<Clock::time_point()> clock_;
    std::array<Shard, kShards> shards_;
    std::mutex sweep_mutex_;         // for sweep_wake_ only
    std::condition_variable_any sweep_wake_;
    // Last member: stopped and joined before the shards go.
    std::jthread sweeper_;
};

} // namespace brenvale::handler
