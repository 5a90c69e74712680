#include "http/head_memory.hpp"

#include "http/stream.hpp"
#include "testing/loopback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace brenvale::http {
namespace {

// A head-mode stream over a loopback socket, reading its head through the
// shared memory.
struct HeadClient {
    explicit HeadClient(HeadMemory& memory) {
        auto [c, s] = testing::loopback_pair();
        client = std::move(c);
        EXPECT_EQ(::fcntl(s.get(), F_SETFL, O_NONBLOCK), 0);
        HttpStream socket = HttpStream::tcp(std::move(s));
        socket.set_nonblocking(std::chrono::milliseconds(5000));
        stream.emplace(std::move(socket));
        stream->set_head_memory(&memory);
        stream->begin_head();
    }
    // Sends `n` bytes of an unfinished head and reads all of them into the
    // buffer; false when a read failed (refused, or the socket shut down).
    bool feed(std::size_t n) {
        testing::send_all(client.get(), std::string(n, 'h'));
        std::size_t target = stream->head_bytes().size() + n;
        while (stream->head_bytes().size() < target) {
            pollfd p{stream->inner().fd(), POLLIN, 0};
            ::poll(&p, 1, 5000);
            auto r = stream->append_nowait();
            if (!r && r.error().would_block())
                continue;
            if (!r || *r == 0)
                return false;
        }
        return true;
    }
    // True when the server's end of the socket was shut down.
    bool shut_down() const {
        char byte;
        return ::recv(client.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }
    os::UniqueFd client;
    std::optional<BufferedStream> stream;
};

TEST(HeadMemoryTest, HeadsGrowInStepsAndGiveTheirBlocksBack) {
    HeadMemory memory(1 << 20);
    HeadClient c(memory);
    struct Step {
        std::size_t total; // head bytes read so far
        std::size_t counted;
    };
    // The first 4 KiB block is not counted; each step doubles the block.
    const Step steps[] = {{4096, 0}, {4097, 8192}, {8192, 8192}, {8193, 16384}, {40000, 65536}, {70000, 81920}};
    for (const Step& s : steps) {
        ASSERT_TRUE(c.feed(s.total - c.stream->head_bytes().size())) << s.total;
        EXPECT_EQ(memory.counted(), s.counted) << s.total;
    }
    // The head is parsed (read), then completes.
    std::vector<char> parsed(70000);
    ASSERT_EQ(c.stream->read(parsed).value(), parsed.size());
    c.stream->end_head();
    EXPECT_EQ(memory.counted(), 0u) << "a completed head gives its block back";
    c.stream.reset();
    EXPECT_EQ(memory.counted(), 0u);
}

// When a head's growth would pass the budget, the largest other head is
// evicted (its socket shut down, its stream told so) and the growth goes on;
// a head that is itself the largest is refused instead.
TEST(HeadMemoryTest, BudgetEvictsTheLargestHead) {
    HeadMemory memory(85'000);
    std::vector<std::unique_ptr<HeadClient>> heads;
    for (int i = 0; i < 3; ++i)
        heads.push_back(std::make_unique<HeadClient>(memory));
    ASSERT_TRUE(heads[0]->feed(40000)); // 65536 counted
    ASSERT_TRUE(heads[1]->feed(5000));  // 8192
    ASSERT_TRUE(heads[2]->feed(5000));  // 8192
    EXPECT_EQ(memory.counted(), 65536u + 8192 + 8192);
    // A 16384-byte block for heads[1] (8192 more) would pass 85000: heads[0] goes.
    ASSERT_TRUE(heads[1]->feed(5000));
    EXPECT_TRUE(heads[0]->stream->evicted());
    EXPECT_TRUE(heads[0]->shut_down());
    EXPECT_FALSE(heads[1]->stream->evicted());
    EXPECT_FALSE(heads[2]->stream->evicted());
    EXPECT_EQ(memory.counted(), 16384u + 8192);
    heads[0].reset();
    EXPECT_EQ(memory.counted(), 16384u + 8192);

    // heads[1] grows to 65536, then past the budget while it is the largest.
    ASSERT_TRUE(heads[1]->feed(30000));
    EXPECT_EQ(memory.counted(), 65536u + 8192);
    EXPECT_FALSE(heads[1]->feed(40000));
    EXPECT_TRUE(heads[1]->stream->refused());
    EXPECT_FALSE(heads[2]->stream->evicted());
    heads[1].reset();
    heads[2].reset();
    EXPECT_EQ(memory.counted(), 0u);
}

// Loops growing heads at once evict one another's; the budget holds at every
// growth, and everything counted is given back. Each round ends only when
// every loop has grown its head as far as it could, so that the round's eight
// heads are all held at once there: a head that is still whole (every byte
// read, not evicted) counts its 65536-byte block, so no more than
// budget / 65536 of them can be. Without the common end a loaded machine may
// run the loops one after another, and no head need ever give way.
TEST(HeadMemoryTest, LoopsGrowingHeadsAtOnceKeepTheBudget) {
    constexpr std::size_t kBudget = 300'000;
    constexpr int kLoops = 8;
    constexpr int kRounds = 20;
    constexpr std::size_t kPiece = 9000;
    constexpr int kPieces = 7;
    constexpr std::size_t kWholeBlock = 65536; // holds kPieces * kPiece bytes
    HeadMemory memory(kBudget);
    std::atomic<bool> over{false};

    struct Slot {
        HeadClient* client = nullptr;
        bool read_all = false;
    };
    std::vector<Slot> slots(kLoops);
    // Written only by the barrier's completion, which runs while every loop
    // waits with its head held.
    std::size_t most_whole = 0;
    bool whole_uncounted = false;
    std::barrier round_end(kLoops, [&]() noexcept {
        std::size_t whole = 0;
        for (const Slot& s : slots)
            whole += s.read_all && !s.client->stream->evicted() ? 1 : 0;
        most_whole = std::max(most_whole, whole);
        if (memory.counted() < whole * kWholeBlock)
            whole_uncounted = true;
    });

    std::vector<std::thread> loops;
    for (int t = 0; t < kLoops; ++t) {
        loops.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                HeadClient c(memory);
                bool read_all = true;
                for (int piece = 0; piece < kPieces && read_all; ++piece) {
                    read_all = c.feed(kPiece); // false: evicted by another loop, or refused
                    if (memory.counted() > kBudget)
                        over = true;
                }
                slots[t] = {&c, read_all};
                round_end.arrive_and_wait();
            }
        });
    }
    for (std::thread& t : loops)
        t.join();
    EXPECT_FALSE(over.load());
    EXPECT_LE(most_whole, kBudget / kWholeBlock) << "heads of 63000 bytes held whole at once within " << kBudget;
    EXPECT_FALSE(whole_uncounted) << "a whole head's block was not counted";
    EXPECT_EQ(memory.counted(), 0u);
    EXPECT_LE(memory.mapped(), HeadMemory::kKeptPerSize * (8192 + 16384 + 32768 + 65536));
}

} // namespace
} // namespace brenvale::http
