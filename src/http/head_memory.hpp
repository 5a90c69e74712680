// Head memory: the buffers in which connections gather request heads that
// have not arrived whole, and the budget that bounds them all together.
//
// A connection reads a head into a first block of kFirstBlock bytes (plain
// heap memory, of which each thread keeps a few for its next heads).
// A head that outgrows it moves to blocks twice as large, up to the stream's
// head limit. Those larger blocks come from this object: mapped from the
// system one by one, so that what is given back leaves the process, with a
// few of each size kept for reuse. Their bytes count against one budget
// shared by every connection of the server.
//
// When a block would take the counted bytes past the budget, the connection
// with the largest counted head is evicted to make room: its socket is shut
// down, which wakes its loop, and its stream reports evicted() from then on,
// so its connection closes without serving the head. Its bytes count as
// returned from the moment of the eviction. When the growing head is itself
// the largest, the growth fails instead.
//
// Threads: acquire and release may be called from any loop at once. The
// budget's count is an atomic; the registry of grown heads and the kept
// blocks are under one mutex, taken only when a head outgrows its first
// block or gives a grown block back, never for a head that fits it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace brenvale::http {

class HeadMemory;

// One stream's share of the head memory: the grown block it holds, if any,
// and whether it was evicted. Owned by its stream, at a fixed address.
class HeadShare {
public:
    HeadShare(HeadMemory& memory, int fd) : memory_(memory), fd_(fd) {}
    HeadShare(const HeadShare&) = delete;
    HeadShare& operator=(const HeadShare&) = delete;
    // Gives a held block back.
    ~HeadShare();

    // A block of `size` bytes (a power of two times kFirstBlock, or the
    // stream's head limit) holding the first `keep` bytes of `old`, which
    // this share gives back; nullptr when the budget cannot make room (this
    // head being the largest) or the system has no memory.
    [[nodiscard]] char* grow(const char* old, std::size_t keep, std::size_t size);
    // Gives the held block back, if any.
    void release();
    // True once another connection's growth evicted this one.
    [[nodiscard]] bool evicted() const { return evicted_.load(std::memory_order_acquire); }
    // The size of the held block, 0 when none.
    [[nodiscard]] std::size_t held() const { return size_; }

private:
    friend class HeadMemory;
    HeadMemory& memory_;
    int fd_;
    char* block_ = nullptr;
    std::size_t size_ = 0;    // of block_
    std::size_t counted_ = 0; // bytes counted against the budget (0 once evicted); under the mutex
    std::atomic<bool> evicted_{false};
};

class HeadMemory {
public:
    static constexpr std::size_t kFirstBlock = 4096;
    // Blocks of each size kept for reuse.
    static constexpr std::size_t kKeptPerSize = 8;

    explicit HeadMemory(std::size_t budget) : budget_(budget) {}
    HeadMemory(const HeadMemory&) = delete;
    HeadMemory& operator=(const HeadMemory&) = delete;
    // Every share must be gone.
    ~HeadMemory();

    // Bytes of grown heads counted now, and the budget.
    [[nodiscard]] std::size_t counted() const { return counted_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t budget() const { return budget_; }
    // Bytes mapped now, held by heads or kept for reuse.
    [[nodiscard]] std::size_t mapped() const { return mapped_.load(std::memory_order_relaxed); }

private:
    friend class HeadShare;
    // Counts `size` bytes for `share` (which held fewer), evicting the
    // largest other heads while the count would pass the budget; false when
    // `share` is itself the largest.
    bool reserve(HeadShare& share, std::size_t size);
    char* take_block(std::size_t size);
    void give_block(char* block, std::size_t size);
    void forget(HeadShare& share);

    const std::size_t budget_;
    std::atomic<std::size_t> counted_{0};
    std::atomic<std::size_t> mapped_{0};
    std::mutex mutex_;                                     // guards by_size_ and kept_
    std::set<std::pair<std::size_t, HeadShare*>> by_size_; // counted heads, by their counted bytes
    std::vector<std::pair<std::size_t, char*>> kept_;      // blocks for reuse, with their sizes
};

} // namespace brenvale::http
