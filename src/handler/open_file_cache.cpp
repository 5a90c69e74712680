#include "handler/open_file_cache.hpp"

#include "os/path.hpp"
#include "text/siphash.hpp"

#include <cerrno>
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

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim) && a.st_mode == b.st_mode;
}

// A name holding a NUL byte names nothing: no system call ever sees it cut
// short.
int stat_path(const std::string& name, struct stat& st) {
    auto path = os::c_path(name);
    if (!path)
        return path.error();
    return ::stat(*path, &st) == 0 ? 0 : errno;
}

} // namespace

OpenFileCache::OpenFileCache(std::size_t capacity)
    : per_shard_((capacity + kShards - 1) / kShards), clock_(Clock::now), stat_(stat_path) {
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

OpenFileCache::OpenFileCache(std::size_t capacity, std::function<Clock::time_point()> clock, StatFunction stat)
    : per_shard_((capacity + kShards - 1) / kShards), clock_(std::move(clock)),
      stat_(stat ? std::move(stat) : StatFunction(stat_path)) {}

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
    return shards_[text::keyed_hash(name) % kShards];
}

OpenFileCache::Lookup OpenFileCache::look_up(const std::string& name, bool recheck) {
    Lookup found;
    if (per_shard_ == 0) {
        found.error = stat_(name, found.st);
        return found;
    }
    Shard& shard = shard_for(name);
    {
        const Clock::time_point now = clock_();
        std::scoped_lock lock(shard.mutex);
        if (auto it = shard.entries.find(name); it != shard.entries.end()) {
            Entry& e = it->second;
            if (!recheck && now - e.checked < kValidWindow && now - e.last_used < kIdleLimit) {
                e.last_used = now;
                found.st = e.st;
                found.fd = e.fd;
                return found;
            }
        }
        found.generation = shard.forgets;
    }
    found.error = stat_(name, found.st);
    SharedFd released; // closed after the lock is let go
    const Clock::time_point now = clock_();
    std::scoped_lock lock(shard.mutex);
    auto it = shard.entries.find(name);
    if (it == shard.entries.end())
        return found;
    Entry& e = it->second;
    if (found.error != 0 || !same_file(e.st, found.st) || now - e.last_used >= kIdleLimit) {
        released = std::move(e.fd);
        shard.entries.erase(it);
        return found;
    }
    e.last_used = now;
    e.checked = now;
    found.fd = e.fd;
    return found;
}

OpenFileCache::SharedFd OpenFileCache::find(const std::string& name, const struct stat& current) {
    if (per_shard_ == 0)
        return nullptr;
    SharedFd released; // closed after the lock is let go
    const Clock::time_point now = clock_();
    Shard& shard = shard_for(name);
    std::scoped_lock lock(shard.mutex);
    auto it = shard.entries.find(name);
    if (it == shard.entries.end())
        return nullptr;
    Entry& e = it->second;
    if (!same_file(e.st, current) || now - e.last_used >= kIdleLimit) {
        released = std::move(e.fd);
        shard.entries.erase(it);
        return nullptr;
    }
    e.last_used = now;
    return e.fd;
}

std::uint64_t OpenFileCache::generation(const std::string& name) {
    if (per_shard_ == 0)
        return 0;
    Shard& shard = shard_for(name);
    std::scoped_lock lock(shard.mutex);
    return shard.forgets;
}

void OpenFileCache::store(const std::string& name, const struct stat& st, SharedFd fd, std::uint64_t generation) {
    if (per_shard_ == 0)
        return;
    SharedFd evicted, replaced; // closed after the lock is let go
    const Clock::time_point now = clock_();
    Shard& shard = shard_for(name);
    std::scoped_lock lock(shard.mutex);
    if (shard.forgets != generation)
        return;
    auto it = shard.entries.find(name);
    if (it == shard.entries.end()) {
        if (shard.entries.size() >= per_shard_) {
            auto victim = shard.entries.begin();
            evicted = std::move(victim->second.fd);
            shard.entries.erase(victim);
        }
        shard.entries.emplace(name, Entry{st, std::move(fd), now, now});
    } else {
        replaced = std::move(it->second.fd);
        it->second = Entry{st, std::move(fd), now, now};
    }
}

void OpenFileCache::forget(const std::string& name) {
    if (per_shard_ == 0)
        return;
    SharedFd released; // closed after the lock is let go
    Shard& shard = shard_for(name);
    std::scoped_lock lock(shard.mutex);
    ++shard.forgets;
    if (auto it = shard.entries.find(name); it != shard.entries.end()) {
        released = std::move(it->second.fd);
        shard.entries.erase(it);
    }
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
