#include "handler/open_file_cache.hpp"

#include "os/clock.hpp"

#include "os/path.hpp"
#include "text/siphash.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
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

// Ids name caches in the threads' slots; one is never given twice, so a slot
// left by a destroyed cache never matches a cache made later at its address.
std::atomic<std::uint64_t> next_cache_id{1};

// A thread's table capacity for a cache of `capacity`: an eighth of it, at
// least one, at most kThreadEntries.
std::size_t thread_entries_for(std::size_t capacity) {
    return std::clamp<std::size_t>(capacity / 8, 1, OpenFileCache::kThreadEntries);
}

// The deleter of a thread's own handle on a shared descriptor: the handle
// keeps the shared one alive, and its count lives in a control block that
// only its thread touches, so handing out copies from a thread's table moves
// no cache line between the threads. The shared one is let go when the last
// handle goes, not when the control block does: a weak_ptr left behind must
// not keep the descriptor open.
struct KeepShared {
    OpenFileCache::SharedFd shared;
    void operator()(const KeptFile*) noexcept { shared.reset(); }
};

} // namespace

// The copies one thread made of shared entries. Its mutex is taken by that
// thread and by the sweeper (once a sweep), by the destructor of the cache,
// and never while another lock of the cache is held.
struct alignas(64) OpenFileCache::ThreadTable {
    struct Copy {
        std::string name;
        std::size_t hash = 0; // of `name`, to pass over other names quickly
        struct stat st {};    // the shared entry's
        SharedFd fd;          // this thread's handle on the shared entry's descriptor
        Clock::time_point last_used;
        Clock::time_point checked; // the shared entry's when copied
        std::uint64_t epoch = 0;   // the forget() count when the shared layer was asked
    };

    std::mutex mutex;
    std::vector<Copy> copies; // at most per_thread_
    // The cache is gone: the table holds nothing, and its slot may be
    // given to another cache.
    std::atomic<bool> retired{false};

    Copy* find(const std::string& name, std::size_t hash) {
        for (Copy& copy : copies)
            if (copy.hash == hash && copy.name == name)
                return &copy;
        return nullptr;
    }
    // Takes `copy` out; its descriptor handle goes to `released`.
    void erase(Copy* copy, SharedFd& released) {
        released = std::move(copy->fd);
        if (copy != &copies.back())
            *copy = std::move(copies.back());
        copies.pop_back();
    }
    // Empties the table for good; the copies are destroyed (their handles
    // let go) after the lock is released.
    void retire() {
        std::vector<Copy> dropped;
        std::scoped_lock lock(mutex);
        retired.store(true, std::memory_order_release);
        dropped.swap(copies);
    }
};

bool KeptFile::wants_content(const struct stat& st, const timespec& now) {
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kKeptBytes)
        return false;
    const auto settled_until = now.tv_sec - static_cast<time_t>(kSettledAge.count());
    return st.st_ctim.tv_sec < settled_until ||
           (st.st_ctim.tv_sec == settled_until && st.st_ctim.tv_nsec <= now.tv_nsec);
}

KeptFile KeptFile::with_small_content(int descriptor, const struct stat& st, const timespec& now) {
    KeptFile kept(descriptor);
    if (S_ISREG(st.st_mode))
        kept.validators = ValidatorText::of(Validators::of(st));
    if (!wants_content(st, now))
        return kept;
    try {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t have = 0;
        while (have < bytes.size()) {
            const ssize_t n = ::pread(descriptor, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return kept; // failed, or shorter than its size said: read at each answer instead
            have += static_cast<std::size_t>(n);
        }
        kept.bytes = std::move(bytes);
    } catch (const std::bad_alloc&) {
        // Kept without its bytes: each answer reads them from the file.
    }
    return kept;
}

OpenFileCache::OpenFileCache(std::size_t capacity)
    : id_(next_cache_id.fetch_add(1, std::memory_order_relaxed)), per_shard_((capacity + kShards - 1) / kShards),
      per_thread_(thread_entries_for(capacity)), clock_(os::coarse_now), stat_(stat_path) {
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
    : id_(next_cache_id.fetch_add(1, std::memory_order_relaxed)), per_shard_((capacity + kShards - 1) / kShards),
      per_thread_(thread_entries_for(capacity)), clock_(std::move(clock)),
      stat_(stat ? std::move(stat) : StatFunction(stat_path)) {}

OpenFileCache::~OpenFileCache() {
    // First the sweeper, which walks the tables too.
    sweeper_.request_stop();
    if (sweeper_.joinable())
        sweeper_.join();
    std::vector<std::shared_ptr<ThreadTable>> tables;
    {
        std::scoped_lock lock(tables_mutex_);
        tables.swap(tables_);
    }
    // A thread still running keeps its slot, now empty, until a cache made
    // later needs it.
    for (const auto& table : tables)
        table->retire();
}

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
    const std::uint64_t epoch = epoch_.value.load(std::memory_order_acquire);
    std::vector<std::shared_ptr<ThreadTable>> tables, ended;
    {
        std::scoped_lock lock(tables_mutex_);
        // A table held by this list alone belonged to a thread that has
        // ended: nothing can reach it again.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < tables_.size(); ++i) {
            if (tables_[i].use_count() == 1)
                ended.push_back(std::move(tables_[i]));
            else if (kept++ != i)
                tables_[kept - 1] = std::move(tables_[i]);
        }
        tables_.resize(kept);
        tables = tables_;
    }
    for (const auto& table : ended)
        table->retire();
    ended.clear();

    // A copy in use outlives the sweep, and so does its shared entry, whose
    // own last use is older: the thread answered from its copy meanwhile.
    struct LiveCopy {
        std::size_t shard;
        ThreadTable* table;
        std::string name;
        const KeptFile* descriptor;
        Clock::time_point last_used;
        bool shared = false; // the shared layer still holds its descriptor
    };
    std::vector<LiveCopy> live;
    std::vector<SharedFd> released;
    for (const auto& table : tables) {
        {
            std::scoped_lock lock(table->mutex);
            auto& copies = table->copies;
            for (std::size_t i = 0; i < copies.size();) {
                ThreadTable::Copy& copy = copies[i];
                if (copy.last_used <= cutoff || copy.epoch != epoch) {
                    table->erase(&copy, released.emplace_back());
                    continue;
                }
                live.push_back({0, table.get(), copy.name, copy.fd.get(), copy.last_used});
                ++i;
            }
        }
        // Closed outside the lock: the last close of a large deleted file
        // frees its blocks, which takes a while.
        released.clear();
    }
    for (LiveCopy& copy : live)
        copy.shard = text::keyed_hash(copy.name) % kShards;
    std::ranges::sort(live, {}, &LiveCopy::shard);

    auto next = live.begin();
    for (std::size_t i = 0; i < kShards; ++i) {
        Shard& shard = shards_[i];
        {
            std::scoped_lock lock(shard.mutex);
            for (; next != live.end() && next->shard == i; ++next) {
                auto it = shard.entries.find(next->name);
                if (it == shard.entries.end() || it->second.fd.get() != next->descriptor)
                    continue;
                next->shared = true;
                it->second.last_used = std::max(it->second.last_used, next->last_used);
            }
            std::erase_if(shard.entries, [&](auto& item) {
                if (item.second.last_used > cutoff)
                    return false;
                released.push_back(std::move(item.second.fd));
                return true;
            });
        }
        released.clear();
    }

    // A copy whose shared entry was evicted, replaced or dropped goes too:
    // the threads' tables hold no descriptor for long that the shared layer
    // has let go.
    for (const LiveCopy& copy : live) {
        if (copy.shared)
            continue;
        {
            std::scoped_lock lock(copy.table->mutex);
            for (ThreadTable::Copy& c : copy.table->copies) {
                if (c.fd.get() == copy.descriptor && c.name == copy.name) {
                    copy.table->erase(&c, released.emplace_back());
                    break;
                }
            }
        }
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

OpenFileCache::ThreadTable* OpenFileCache::thread_table() {
    struct Slot {
        std::uint64_t cache = 0; // the id of the cache `table` belongs to
        std::shared_ptr<ThreadTable> table;
    };
    thread_local std::array<Slot, kSlotsPerThread> slots;
    for (Slot& slot : slots)
        if (slot.cache == id_)
            return slot.table.get();
    // The first use of this cache on this thread: a slot never used, or one
    // whose cache is gone.
    for (Slot& slot : slots) {
        if (slot.table && !slot.table->retired.load(std::memory_order_acquire))
            continue;
        try {
            auto table = std::make_shared<ThreadTable>();
            table->copies.reserve(per_thread_);
            {
                std::scoped_lock lock(tables_mutex_);
                tables_.push_back(table);
            }
            slot.cache = id_;
            slot.table = std::move(table);
            return slot.table.get();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return nullptr;
}

void OpenFileCache::renew_copy(ThreadTable& table, const std::string& name, std::size_t hash,
                               const SharedAnswer& answer, std::uint64_t epoch) {
    const SharedFd& shared = answer.lookup.fd;
    SharedFd evicted, replaced; // closed after the lock is let go
    if (!shared) {
        std::scoped_lock lock(table.mutex);
        if (ThreadTable::Copy* copy = table.find(name, hash))
            table.erase(copy, replaced);
        return;
    }
    try {
        // Made before the lock is taken; wasted when the copy already holds
        // this descriptor, which happens once a window at most.
        SharedFd own(shared.get(), KeepShared{shared});
        const Clock::time_point now = clock_();
        std::scoped_lock lock(table.mutex);
        ThreadTable::Copy* copy = table.find(name, hash);
        if (!copy) {
            if (table.copies.size() >= per_thread_) {
                auto oldest = std::ranges::min_element(table.copies, {}, &ThreadTable::Copy::last_used);
                table.erase(&*oldest, evicted);
            }
            copy = &table.copies.emplace_back();
            copy->name = name;
            copy->hash = hash;
        }
        if (copy->fd.get() != shared.get()) {
            replaced = std::move(copy->fd);
            copy->fd = std::move(own);
        }
        copy->st = answer.lookup.st;
        copy->checked = answer.checked;
        copy->last_used = now;
        copy->epoch = epoch;
    } catch (const std::bad_alloc&) {
        // The thread goes on asking the shared layer for this name.
    }
}

OpenFileCache::Lookup OpenFileCache::look_up(const std::string& name, bool recheck) {
    if (per_shard_ == 0) {
        Lookup found;
        found.error = stat_(name, found.st);
        return found;
    }
    // Read before the shared layer is asked: a copy made from its answer
    // then carries a count no newer than the answer, and a forget() that
    // erased the entry after it drops the copy on its next use.
    const std::uint64_t epoch = epoch_.value.load(std::memory_order_acquire);
    ThreadTable* table = thread_table();
    const std::size_t hash = table ? std::hash<std::string>{}(name) : 0;
    if (table && !recheck) {
        const Clock::time_point now = clock_();
        std::scoped_lock lock(table->mutex);
        ThreadTable::Copy* copy = table->find(name, hash);
        if (copy && copy->epoch == epoch && now - copy->checked < kValidWindow && now - copy->last_used < kIdleLimit) {
            copy->last_used = now;
            Lookup found;
            found.st = copy->st;
            found.fd = copy->fd;
            return found;
        }
    }
    SharedAnswer answer = shared_look_up(name, recheck);
    if (table)
        renew_copy(*table, name, hash, answer, epoch);
    return std::move(answer.lookup);
}

OpenFileCache::SharedAnswer OpenFileCache::shared_look_up(const std::string& name, bool recheck) {
    SharedAnswer answer;
    Lookup& found = answer.lookup;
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
                answer.checked = e.checked;
                return answer;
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
        return answer;
    Entry& e = it->second;
    if (found.error != 0 || !same_file(e.st, found.st) || now - e.last_used >= kIdleLimit) {
        released = std::move(e.fd);
        shard.entries.erase(it);
        return answer;
    }
    e.last_used = now;
    e.checked = now;
    found.fd = e.fd;
    answer.checked = now;
    return answer;
}

OpenFileCache::SharedFd OpenFileCache::find(const std::string& name, const struct stat& current) {
    if (per_shard_ == 0)
        return nullptr;
    // Read before the shared layer is asked (see look_up).
    const std::uint64_t epoch = epoch_.value.load(std::memory_order_acquire);
    ThreadTable* table = thread_table();
    const std::size_t hash = table ? std::hash<std::string>{}(name) : 0;
    if (table) {
        const Clock::time_point now = clock_();
        std::scoped_lock lock(table->mutex);
        ThreadTable::Copy* copy = table->find(name, hash);
        if (copy && copy->epoch == epoch && same_file(copy->st, current) && now - copy->last_used < kIdleLimit) {
            copy->last_used = now;
            return copy->fd;
        }
    }
    SharedAnswer answer = shared_find(name, current);
    if (table)
        renew_copy(*table, name, hash, answer, epoch);
    return std::move(answer.lookup.fd);
}

OpenFileCache::SharedAnswer OpenFileCache::shared_find(const std::string& name, const struct stat& current) {
    SharedAnswer answer;
    SharedFd released; // closed after the lock is let go
    const Clock::time_point now = clock_();
    Shard& shard = shard_for(name);
    std::scoped_lock lock(shard.mutex);
    auto it = shard.entries.find(name);
    if (it == shard.entries.end())
        return answer;
    Entry& e = it->second;
    if (!same_file(e.st, current) || now - e.last_used >= kIdleLimit) {
        released = std::move(e.fd);
        shard.entries.erase(it);
        return answer;
    }
    e.last_used = now;
    answer.lookup.st = e.st;
    answer.lookup.fd = e.fd;
    answer.checked = e.checked;
    return answer;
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
    {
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
            return;
        }
        replaced = std::move(it->second.fd);
        it->second = Entry{st, std::move(fd), now, now};
    }
    // The threads' copies of the entry replaced are dropped on their next
    // use, as after a forget(): the name's kept descriptor is the new one.
    // (Two requests that open one name at once; rare.)
    epoch_.value.fetch_add(1, std::memory_order_release);
}

void OpenFileCache::forget(const std::string& name) {
    if (per_shard_ == 0)
        return;
    SharedFd released; // closed after the lock is let go
    Shard& shard = shard_for(name);
    {
        std::scoped_lock lock(shard.mutex);
        ++shard.forgets;
        if (auto it = shard.entries.find(name); it != shard.entries.end()) {
            released = std::move(it->second.fd);
            shard.entries.erase(it);
        }
    }
    // After the erase: a thread that reads the new count can no longer find
    // the old entry in the shared layer, and every copy made under an older
    // count is dropped on its next use.
    epoch_.value.fetch_add(1, std::memory_order_release);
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
