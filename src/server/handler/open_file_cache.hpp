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
#pragma once

#include "os/fd.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unordered_map>

namespace brenvale::handler {

class OpenFileCache {
public:
    using SharedFd = std::shared_ptr<const os::UniqueFd>;

    // At most `capacity` descriptors are kept.
    explicit OpenFileCache(std::size_t capacity);

    // The capacity for a server: 256, or a quarter of the descriptor limit
    // when that is less, so that kept files never starve the connections.
    [[nodiscard]] static std::size_t default_capacity();

    // The kept descriptor of `name` when `current` (the path's metadata now)
    // matches the recorded one; null otherwise.
    [[nodiscard]] SharedFd find(const std::string& name, const struct stat& current);
    // Keeps `fd`, opened for `name`, with its metadata `st`.
    void store(const std::string& name, const struct stat& st, SharedFd fd);
    // Drops the entry of `name` (the path names nothing any more).
    void forget(const std::string& name);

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
    };
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, Entry> entries;
    };
    static constexpr std::size_t kShards = 16;

    Shard& shard_for(const std::string& name);

    std::size_t per_shard_;
    std::array<Shard, kShards> shards_;
};

} // namespace brenvale::handler
