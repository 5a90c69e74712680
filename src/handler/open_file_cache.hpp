// OpenFileCache: descriptors and metadata of recently served regular files,
// kept open and shared by every worker, so that serving a file again within
// kValidWindow of its last check costs no system call, and past it one stat
// of its path instead of open, fstat and close.
//
// Past the window an entry is used only while the path's current metadata
// (device, inode, size, modification and change times, mode) equals what was
// recorded when the descriptor was opened: a file replaced (a new inode),
// resized, written, or given other permissions (the change time moves) is
// opened anew. Reading through a kept descriptor of the same inode gives what
// a fresh open would; a small file not changed for a while (KeptFile) keeps
// its bytes too, read when it was opened, and is answered from them, so a
// write in place is seen when the metadata is next checked, as a change of
// size or type is. A file
// changed behind the server's back is therefore seen within kValidWindow; the server's own writes call forget(), which
// makes the next request on any thread see the change at once. Only regular
// files are kept: a missing name or a directory is looked up anew every time.
//
// Two layers hold the entries. The shared one spreads them over kShards maps
// by a keyed hash of the name, each behind its own mutex. In front of it each
// thread that uses the cache has a table of its own, of copies of shared
// entries it found, behind a mutex that only that thread and the sweeper
// take: a file served again and again by several event loops is answered
// from each loop's own table, with no lock or cache line that the loops
// share, and the shared layer is asked again once the copy's window ends. A
// copy is valid only under the count it was made under: the cache's one
// atomic counter, which forget(), and a store() that replaces an entry, move
// after the shared entry is gone. No system call runs under any of these
// locks: a descriptor let go is closed after the lock is released. A thread
// finds its table through a few thread-local slots keyed by the cache's id,
// which is never reused; a thread that already uses as many other live
// caches as it has slots goes to the shared layer alone.
//
// The cache keeps at most `capacity` (rounded up to a multiple of kShards)
// descriptors in its shared layer, and each thread's table at most an eighth
// of the capacity more (at least one, at most kThreadEntries): a copy whose
// shared entry was evicted or forgotten keeps its descriptor until its next
// use or the next sweep.
//
// No descriptor stays open unused for longer than kIdleLimit: a file deleted
// or replaced behind the server's back has its space freed and its tree let
// go within that time. An entry found past the limit is dropped on the spot,
// and a thread that the cache owns sweeps the shared layer and every thread's
// table once every kSweepPeriod, closing every descriptor that would pass the
// limit before the next sweep, and every copy that no longer matches its
// shared entry. The thread is stopped and joined when the cache is destroyed,
// which also empties every thread's table.
#pragma once

#include "handler/conditional.hpp"
#include "os/fd.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brenvale::handler {

// What the cache keeps of a regular file: its descriptor and, for a file of
// at most kKeptBytes, the bytes it held when it was opened. The bytes belong
// to the metadata the entry was stored with: an entry lives only as long as
// that metadata matches the name's, so a small file's answer is taken from
// memory with no read of the file, and its head and body agree.
struct KeptFile {
    static constexpr std::size_t kKeptBytes = 65536;

    explicit KeptFile(int descriptor) : fd(descriptor) {}
    // A file changed this recently keeps no bytes.
    static constexpr std::chrono::seconds kSettledAge{1};

    // Opened on `descriptor` with `st` its metadata, at `now` (the real-time
    // clock): a regular file of at most kKeptBytes whose change time is at
    // least kSettledAge before `now` has its bytes read in. A file system's
    // clock may be coarse, so that a write right after an earlier one can
    // leave the same times and size; a write after a settled file's bytes
    // are read moves its change time, which ends the entry. A file changed
    // more recently, one that reads short and one that fails to read keep
    // no bytes, and each answer reads the file. A regular file's validators
    // are formatted either way.
    static KeptFile with_small_content(int descriptor, const struct stat& st, const timespec& now);
    // Whether a file of metadata `st` would have its bytes read at `now`.
    [[nodiscard]] static bool wants_content(const struct stat& st, const timespec& now);

    [[nodiscard]] int get() const { return fd.get(); }
    [[nodiscard]] bool valid() const { return fd.valid(); }

    os::UniqueFd fd;
    std::optional<std::string> bytes;
    // The validators of the metadata it was opened with, for a regular file
    // kept by with_small_content.
    std::optional<ValidatorText> validators;
};

class OpenFileCache {
public:
    using SharedFd = std::shared_ptr<const KeptFile>;
    using Clock = std::chrono::steady_clock;

    // stat(2) of a name into `st`: 0 or the errno.
    using StatFunction = std::function<int(const std::string& name, struct stat& st)>;

    static constexpr std::chrono::seconds kIdleLimit{2};
    static constexpr std::chrono::seconds kSweepPeriod{1};
    // How long after its last check an entry is trusted without a stat. One
    // second: the granularity at which "Last-Modified" tells versions apart,
    // and the same order as a script editing a file and a person reloading;
    // short enough that nobody waits for an outside change, long enough that
    // a busy file costs one stat a second instead of one a request.
    static constexpr std::chrono::seconds kValidWindow{1};
    // Most entries in one thread's table.
    static constexpr std::size_t kThreadEntries = 32;

    // What look_up found: `error` is 0 with `st` the metadata of the name,
    // or the errno of its stat. `fd` is the kept descriptor of a regular file
    // whose recorded metadata is `st`, or null. `generation` goes to store().
    struct Lookup {
        int error = 0;
        struct stat st {};
        SharedFd fd;
        std::uint64_t generation = 0;
    };

    // At most `capacity` descriptors are kept, swept by the cache's own
    // thread. When that thread cannot be started the cache keeps nothing.
    explicit OpenFileCache(std::size_t capacity);
    // For tests: entries age by `clock`, names are looked up with `stat`
    // (stat(2) when null), and no thread sweeps; sweep() does.
    OpenFileCache(std::size_t capacity, std::function<Clock::time_point()> clock, StatFunction stat = nullptr);
    // Stops the sweeper and closes every kept descriptor, those in the
    // threads' tables too.
    ~OpenFileCache();
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    // The capacity for a server: 256, or a quarter of the descriptor limit
    // when that is less, so that kept files never starve the connections.
    [[nodiscard]] static std::size_t default_capacity();

    // The metadata of `name` and its kept descriptor: the entry's, without a
    // system call, when it was checked within kValidWindow and `recheck` is
    // false; else a stat of the path, which renews the entry when it matches
    // and drops it when not.
    [[nodiscard]] Lookup look_up(const std::string& name, bool recheck = false);
    // The kept descriptor of `name` when `current` (metadata a look_up or a
    // stat of this request gave) matches the recorded one and it was used
    // within kIdleLimit; null otherwise. Does not renew the window.
    [[nodiscard]] SharedFd find(const std::string& name, const struct stat& current);
    // The value to give store() for a descriptor about to be opened for
    // `name`: read it before the open.
    [[nodiscard]] std::uint64_t generation(const std::string& name);
    // Keeps `fd`, opened for `name`, with its metadata `st` (its fstat),
    // unless `name` was forgotten since `generation` was read: a descriptor
    // opened before a change must not outlive the change's forget().
    void store(const std::string& name, const struct stat& st, SharedFd fd, std::uint64_t generation);
    // Drops the entry of `name`: the server changed or removed the file, and
    // the next request must see that at once.
    void forget(const std::string& name);
    // Drops every entry last used kIdleLimit minus kSweepPeriod ago or
    // earlier: those that would pass the limit before the next sweep.
    void sweep();

    [[nodiscard]] std::size_t size();

private:
    struct Entry {
        struct stat st; // as recorded when the descriptor was opened
        SharedFd fd;
        Clock::time_point last_used;
        Clock::time_point checked; // when the path's metadata last matched `st`
    };
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, Entry> entries;
        std::uint64_t forgets = 0; // forget() calls on this shard
    };
    static constexpr std::size_t kShards = 16;
    // Caches one thread can keep a table for at once.
    static constexpr std::size_t kSlotsPerThread = 4;

    struct ThreadTable; // open_file_cache.cpp
    // What the shared layer found: the answer, and when the entry it came
    // from was last checked.
    struct SharedAnswer {
        Lookup lookup;
        Clock::time_point checked;
    };

    Shard& shard_for(const std::string& name);
    void run_sweeps(std::stop_token stop);
    SharedAnswer shared_look_up(const std::string& name, bool recheck);
    SharedAnswer shared_find(const std::string& name, const struct stat& current);
    // The calling thread's table for this cache, made on its first use; null
    // when the thread has no slot left for it or it cannot be made.
    ThreadTable* thread_table();
    // Brings the thread's copy of `name` in line with what the shared layer
    // answered under `epoch`: a copy of its entry, or none.
    void renew_copy(ThreadTable& table, const std::string& name, std::size_t hash, const SharedAnswer& answer,
                    std::uint64_t epoch);

    const std::uint64_t id_;
    std::size_t per_shard_;
    std::size_t per_thread_;
    std::function<Clock::time_point()> clock_;
    StatFunction stat_;
    // forget() calls; read on every request by every thread, so it has its
    // cache line to itself.
    struct alignas(64) Epoch {
        std::atomic<std::uint64_t> value{0};
    };
    Epoch epoch_;
    std::array<Shard, kShards> shards_;
    std::mutex tables_mutex_; // for tables_ only
    std::vector<std::shared_ptr<ThreadTable>> tables_;
    std::mutex sweep_mutex_;         // for sweep_wake_ only
    std::condition_variable_any sweep_wake_;
    // Last member: stopped and joined before the shards go.
    std::jthread sweeper_;
};

} // namespace brenvale::handler
