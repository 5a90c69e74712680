/*
 * Checks the heap through its public calls: pop order, the index kept in each record, and the
 * removal of the last slot. The random tests use fixed seeds, so a failure comes back on the next
 * run with the same operations.
 */
#include "engine/detail/deadline_heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace brenvale::engine::detail {
namespace {

struct Item {
    int deadline = 0;
    std::size_t heap_index = kNotInHeap;
};

// Random pushes, removals from the middle and pops, checked against a sorted
// list of the deadlines still present.
TEST(DeadlineHeapTest, PopsInDeadlineOrderAcrossRemovals) {
    std::mt19937 random(7);
    // The heap keeps pointers into this vector, so it has its full size before the first push and
    // never grows.
    std::vector<Item> items(500);
    DeadlineHeap<Item> heap;
    std::vector<Item*> present;
    for (Item& item : items) {
        // 500 records share 100 possible deadlines, so ties are certain; their order is not fixed,
        // so the test compares deadlines, not records.
        item.deadline = static_cast<int>(random() % 100);
        heap.push(&item);
        present.push_back(&item);
        if (random() % 3 == 0) {
            Item* victim = present[random() % present.size()];
            heap.remove(victim);
            EXPECT_EQ(victim->heap_index, kNotInHeap);
            present.erase(std::find(present.begin(), present.end(), victim));
        }
    }
    std::vector<int> expected;
    for (Item* item : present)
        expected.push_back(item->deadline);
    std::sort(expected.begin(), expected.end());
    std::vector<int> got;
    while (!heap.empty()) {
        Item* item = heap.pop();
        EXPECT_EQ(item->heap_index, kNotInHeap);
        got.push_back(item->deadline);
    }
    EXPECT_EQ(got, expected);
}

TEST(DeadlineHeapTest, UpdatedDeadlinesKeepTheOrder) {
    std::mt19937 random(11);
    std::vector<Item> items(300);
    DeadlineHeap<Item> heap;
    for (Item& item : items) {
        item.deadline = static_cast<int>(random() % 1000);
        heap.push(&item);
    }
    for (int round = 0; round < 1000; ++round) {
        Item& item = items[random() % items.size()];
        item.deadline = static_cast<int>(random() % 1000);
        // Called after every single change: update moves just this record down or up and relies on
        // all the others being in order.
        heap.update(&item);
    }
    int last = -1;
    while (!heap.empty()) {
        Item* item = heap.pop();
        EXPECT_LE(last, item->deadline);
        last = item->deadline;
    }
}

TEST(DeadlineHeapTest, RemovingTheLastOrTheOnlyRecord) {
    Item a{1}, b{2};
    DeadlineHeap<Item> heap;
    heap.push(&a);
    heap.remove(&a);
    EXPECT_TRUE(heap.empty());
    heap.push(&a);
    // The later deadline keeps b in slot 1, below a, so removing it takes the branch that moves no
    // other record.
    heap.push(&b);
    heap.remove(&b); // the last slot
    ASSERT_EQ(heap.size(), 1u);
    EXPECT_EQ(heap.top(), &a);
}

} // namespace
} // namespace brenvale::engine::detail
