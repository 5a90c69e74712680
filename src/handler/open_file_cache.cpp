#include "handler/open_file_cache.hpp"

#include <csignal>
#include <pthread.h>
#include <sys/resource.h>
#include <system_error>
#include <vector>

namespace brenvale::handler {
namespace {

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

OpenFileCache::OpenFileCache(std::size_t capacity)
    : per_shard_((capacity + kShards - 1) / kShards), clock_(Clock::now) {
    if (per_shard_ == 0)
        return;
    // The sweeper takes no signal: it starts with every signal blocked, so
    // that a signal the program waits for elsewhere (SIGTERM through a
    // signalfd) never lands on it with its default action.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        sweeper_ = std::jthread([this](std::stop_token stop) { run_sweeps(std::move(stop)); });
    } catch (const std::system_error&) {
        // Without its sweeper a kept descriptor could outlive the idle limit
        // on a quiet server: keep none instead.
        per_shard_ = 0;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

OpenFileCache::OpenFileCache(std::size_t capacity, std::function<Clock::time_point()> clock)
    : per_shard_((capacity + kShards - 1) / kShards), clock_(std::move(clock)) {}

void OpenFileCache::run_sweeps(std::stop_token stop) {
    std::unique_lock lock(sweep_mutex_);
    for (;;) {
        // Woken early only by the stop request.
        sweep_wake_.wait_for(lock, stop, kSweepPeriod, [] { return false; });
        if (stop.stop_requested())
            return;
        lock.unlock();
        sweep();
        lock.lock();
    }
}

void OpenFileCache::sweep() {
    if (per_shard_ == 0)
        return;
    const Clock::time_point cutoff = clock_() + kSweepPeriod - kIdleLimit;
    std::vector<SharedFd> released;
    for (Shard& shard : shards_) {
        {
            std::scoped_lock lock(shard.mutex);
            std::erase_if(shard.entries, [&](auto& item) {
                if (item.second.last_used > cutoff)
                    return false;
                released.push_back(std::move(item.second.fd));
                return true;
            });
        }
        // Closed outside the lock: the last close of a large deleted file
        // frees its blocks, which takes a while.
        released.clear();
    }
}

std::size_t OpenFileCache::default_capacity() {
    std::size_t capacity = 256;
    rlimit limit{};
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
    const Clock::time_point now = clock_();
    Shard& shard = shard_for(name);
    std::scoped_lock lock(shard.mutex);
    auto it = shard.entries.find(name);
    if (it == shard.entries.end())
        return nullptr;
    Entry& e = it->second;
    if (e.dev != current.st_dev || e.ino != current.st_ino || e.size != current.st_size ||
        !same_time(e.mtime, current.st_mtim) || !same_time(e.ctime, current.st_ctim) || e.mode != current.st_mode ||
        now - e.last_used >= kIdleLimit) {
        shard.entries.erase(it);
        return nullptr;
    }
    e.last_used = now;
    return e.fd;
}

void OpenFileCache::store(const std::string& name, const struct stat& st, SharedFd fd) {
    if (per_shard_ == 0)
        return;
    const Clock::time_point now = clock_();
    Shard& shard = shard_for(name);
    std::scoped_lock lock(shard.mutex);
    if (shard.entries.size() >= per_shard_ && !shard.entries.contains(name))
        shard.entries.erase(shard.entries.begin());
    shard.entries.insert_or_assign(
        name, Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, st.st_mode, std::move(fd), now});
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
    for (Shard& shard : shards_) {
        std::scoped_lock lock(shard.mutex);
        n += shard.entries.size();
    }
    return n;
}

} // namespace brenvale::handler
