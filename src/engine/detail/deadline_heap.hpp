// A min-heap of records ordered by their deadline, with removal from the
// middle: each record keeps its own index in the heap, so that a connection
// that becomes ready before its deadline leaves the heap in O(log n) without
// a search. The heap holds pointers; it never owns or frees the records.
//
// A record type T has the members `deadline` (a time point) and
// `heap_index` (std::size_t, kNotInHeap while it is not in a heap).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace brenvale::engine::detail {

inline constexpr std::size_t kNotInHeap = static_cast<std::size_t>(-1);

template <class T>
class DeadlineHeap {
public:
    [[nodiscard]] bool empty() const { return items_.empty(); }
    [[nodiscard]] std::size_t size() const { return items_.size(); }
    // The record with the earliest deadline; the heap must not be empty.
    [[nodiscard]] T* top() const { return items_.front(); }

    // Adds a record that is in no heap.
    void push(T* item) {
        item->heap_index = items_.size();
        items_.push_back(item);
        sift_up(item->heap_index);
    }

    // Removes and returns the earliest record; the heap must not be empty.
    T* pop() {
        T* first = items_.front();
        remove(first);
        return first;
    }

    // True when the record is in a heap.
    [[nodiscard]] static bool holds(const T* item) { return item->heap_index != kNotInHeap; }

    // Restores the order after the deadline of a record in this heap changed.
    void update(T* item) {
        const std::size_t at = item->heap_index;
        sift_down(at);
        sift_up(item->heap_index);
    }

    // Removes a record that is in this heap.
    void remove(T* item) {
        const std::size_t at = item->heap_index;
        const std::size_t last = items_.size() - 1;
        if (at != last) {
            place(at, items_[last]);
            items_.pop_back();
            sift_down(at);
            sift_up(at);
        } else {
            items_.pop_back();
        }
        item->heap_index = kNotInHeap;
    }

private:
    void place(std::size_t at, T* item) {
        items_[at] = item;
        item->heap_index = at;
    }
    void sift_up(std::size_t at) {
        T* item = items_[at];
        while (at > 0) {
            std::size_t parent = (at - 1) / 2;
            if (!(item->deadline < items_[parent]->deadline))
                break;
            place(at, items_[parent]);
            at = parent;
        }
        place(at, item);
    }
    void sift_down(std::size_t at) {
        T* item = items_[at];
        const std::size_t n = items_.size();
        for (;;) {
            std::size_t child = 2 * at + 1;
            if (child >= n)
                break;
            if (child + 1 < n && items_[child + 1]->deadline < items_[child]->deadline)
                ++child;
            if (!(items_[child]->deadline < item->deadline))
                break;
            place(at, items_[child]);
            at = child;
        }
        place(at, item);
    }

    std::vector<T*> items_;
};

} // namespace brenvale::engine::detail
