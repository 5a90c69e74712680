/*
 * Hands out growable memory blocks to many HeadShare owners under one byte budget, and evicts the
 * largest owner when the budget runs short. grow reserves the size, takes a block, copies the kept
 * bytes and gives the old block back; release drops the reservation and returns the block. The
 * counts, the order by size and the list of spare blocks are shared under one mutex, while blocks
 * are mapped and unmapped outside it during use.
 */
#include "http/head_memory.hpp"

#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>

namespace brenvale::http {

HeadShare::~HeadShare() {
    release();
}

char* HeadShare::grow(const char* old, std::size_t keep, std::size_t size) {
    if (evicted())
        return nullptr;
    if (!memory_.reserve(*this, size))
        return nullptr;
    char* block = memory_.take_block(size);
    if (!block) {
        memory_.forget(*this);
        return nullptr;
    }
    if (keep > 0)
        std::memcpy(block, old, keep);
    // The old block goes back only after the copy, since another share may take it at once.
    if (block_)
        memory_.give_block(block_, size_);
    block_ = block;
    size_ = size;
    return block;
}

void HeadShare::release() {
    // counted_ may be changed by another loop's eviction: it is read under
    // the head memory's mutex.
    if (block_)
        memory_.forget(*this);
    if (block_) {
        memory_.give_block(block_, size_);
        block_ = nullptr;
        size_ = 0;
    }
}

HeadMemory::~HeadMemory() {
    // Only spare blocks are unmapped here, so the shares must have released theirs before.
    for (auto& [size, block] : kept_)
        ::munmap(block, size);
}

bool HeadMemory::reserve(HeadShare& share, std::size_t size) {
    std::scoped_lock lock(mutex_);
    const std::size_t extra = size > share.counted_ ? size - share.counted_ : 0;
    // With a budget of 100 and heads of 60 and 30, the smaller one growing to 60 needs 30 more.
    // That makes 120, so the head of 60 is evicted and the total ends at 60.
    while (counted_.load(std::memory_order_relaxed) + extra > budget_) {
        if (by_size_.empty())
            return false;
        auto largest = std::prev(by_size_.end());
        HeadShare* victim = largest->second;
        if (victim == &share || largest->first <= share.counted_)
            return false; // this head is the largest: it gives way itself
        by_size_.erase(largest);
        counted_.fetch_sub(victim->counted_, std::memory_order_relaxed);
        victim->counted_ = 0;
        // The flag is set before the shutdown, so it is already there when the victim's loop
        // wakes.
        victim->evicted_.store(true, std::memory_order_release);
        // The victim's socket stays open while it is registered (it leaves
        // under this mutex before its connection closes it), so this wakes
        // the victim's loop and nothing else.
        ::shutdown(victim->fd_, SHUT_RDWR);
    }
    // Entries are found by size and address, so the old one must go before counted_ changes.
    if (share.counted_ > 0)
        by_size_.erase({share.counted_, &share});
    share.counted_ += extra;
    counted_.fetch_add(extra, std::memory_order_relaxed);
    by_size_.insert({share.counted_, &share});
    return true;
}

void HeadMemory::forget(HeadShare& share) {
    std::scoped_lock lock(mutex_);
    if (share.counted_ > 0) {
        by_size_.erase({share.counted_, &share});
        counted_.fetch_sub(share.counted_, std::memory_order_relaxed);
        share.counted_ = 0;
    }
}

char* HeadMemory::take_block(std::size_t size) {
    {
        std::scoped_lock lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->first == size) {
                char* block = it->second;
                *it = kept_.back();
                kept_.pop_back();
                return block;
            }
        }
    }
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    mapped_.fetch_add(size, std::memory_order_relaxed);
    return static_cast<char*>(block);
}

void HeadMemory::give_block(char* block, std::size_t size) {
    {
        std::scoped_lock lock(mutex_);
        std::size_t same = 0;
        for (const auto& kept : kept_)
            same += kept.first == size ? 1 : 0;
        // A spare block stays mapped for the next take_block of exactly this size, and mapped_
        // goes on counting it.
        if (same < kKeptPerSize) {
            kept_.push_back({size, block});
            return;
        }
    }
    ::munmap(block, size);
    mapped_.fetch_sub(size, std::memory_order_relaxed);
}

} // namespace brenvale::http
