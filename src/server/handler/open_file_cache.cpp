/*
 * Keeps open descriptors by file name in shards, each with its own mutex, so that threads using
 * names in different shards do not wait for each other. A caller stats the path, asks find, and on
 * a miss opens the file and hands it to store; an entry whose metadata no longer matches is
 * dropped by the lookup itself.
 */
#include "server/handler/open_file_cache.hpp"

#include <sys/resource.h>

namespace brenvale::handler {
namespace {

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// Rounds up: a capacity of 20 gives (20 + 15) / 16 = 2 per shard. A capacity of 0 gives 0, which
// turns the cache off.
OpenFileCache::OpenFileCache(std::size_t capacity) : per_shard_((capacity + kShards - 1) / kShards) {}

std::size_t OpenFileCache::default_capacity() {
    std::size_t capacity = 256;
    rlimit limit{};
    // A soft limit of 400 gives 100, and one below 4 gives 0. An unlimited or unreadable limit
    // leaves 256.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        capacity = std::min<std::size_t>(capacity, static_cast<std::size_t>(limit.rlim_cur / 4));
    return capacity;
}

OpenFileCache::Shard& OpenFileCache::shard_for(const std::string& name) {
    return shards_[std::hash<std::string>{}(name) % kShards];
}

OpenFileCache::SharedFd OpenFileCache::find(const std::string& name, const struct stat& current) {
    if (per_shard_ == 0)
        return nullptr;
    Shard& shard = shard_for(name);
    std::scoped_lock lock(shard.mutex);
    auto it = shard.entries.find(name);
    if (it == shard.entries.end())
        return nullptr;
    const Entry& e = it->second;
    if (e.dev != current.st_dev || e.ino != current.st_ino || e.size != current.st_size ||
        !same_time(e.mtime, current.st_mtim) || !same_time(e.ctime, current.st_ctim) || e.mode != current.st_mode) {
        // Drops only the cache's share; a caller still reading through the descriptor keeps it
        // open.
        shard.entries.erase(it);
        return nullptr;
    }
    return e.fd;
}

void OpenFileCache::store(const std::string& name, const struct stat& st, SharedFd fd) {
    if (per_shard_ == 0)
        return;
    Shard& shard = shard_for(name);
    std::scoped_lock lock(shard.mutex);
    // Replacing a known name does not grow the shard, so only a new one evicts. The victim is
    // whichever entry the map lists first, not the oldest.
    if (shard.entries.size() >= per_shard_ && !shard.entries.contains(name))
        shard.entries.erase(shard.entries.begin());
    shard.entries.insert_or_assign(
        name, Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, st.st_mode, std::move(fd)});
}

void OpenFileCache::forget(const std::string& name) {
    if (per_shard_ == 0)
        return;
    Shard& shard = shard_for(name);
    std::scoped_lock lock(shard.mutex);
    shard.entries.erase(name);
}

std::size_t OpenFileCache::size() {
    std::size_t n = 0;
    // Locks one shard at a time, so under concurrent use the sum may match no single moment.
    for (Shard& shard : shards_) {
        std::scoped_lock lock(shard.mutex);
        n += shard.entries.size();
    }
    return n;
}

} // namespace brenvale::handler
