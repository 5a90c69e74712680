/*
 * Feeds the contention detector made-up time points and run-delay totals, so that no test sleeps
 * or depends on the machine's load. The first two tests judge single windows. The last one takes
 * one detector through a whole course of samples and rests, where each step starts from the rest
 * length and return time the step before left.
 */
#include "engine/detail/cpu_contention.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace brenvale::engine::detail {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = CpuContention::Clock;

TEST(CpuContentionTest, AWindowIsContendedByTheShareOfItSpentWaiting) {
    struct Case {
        const char* what;
        milliseconds wall;
        microseconds delayed;
        bool contended;
    };
    // With a 10 ms window and 30 percent, the limit is 3,000 microseconds, and a window must
    // exceed it. The 200 ms window waited half its time, yet does not count: sample discards
    // windows of 40 ms (four times kWindow) or more.
    const Case cases[] = {
        {"half the window waiting: a busy task shares the CPU", CpuContention::kWindow, microseconds(5'000), true},
        {"just over the threshold", CpuContention::kWindow, microseconds(3'001), true},
        {"wake-ups of a loop that sleeps often", CpuContention::kWindow, microseconds(1'500), false},
        {"a window that began with a long sleep", milliseconds(200), microseconds(100'000), false},
    };
    for (const Case& c : cases) {
        CpuContention contention;
        const Clock::time_point t0{};
        EXPECT_TRUE(contention.due(t0)) << c.what;
        EXPECT_FALSE(contention.sample(t0, milliseconds(7))) << c.what << ": the first sample only starts a window";
        EXPECT_FALSE(contention.due(t0 + CpuContention::kWindow - milliseconds(1))) << c.what;
        EXPECT_TRUE(contention.due(t0 + CpuContention::kWindow)) << c.what;
        EXPECT_EQ(contention.sample(t0 + c.wall, milliseconds(7) + c.delayed), c.contended) << c.what;
    }
}

TEST(CpuContentionTest, ASamplerThatChangedThreadsStartsAgain) {
    CpuContention contention;
    const Clock::time_point t0{};
    contention.sample(t0, milliseconds(900));
    contention.restart();
    // Another thread's total: neither its size nor a fall counts.
    EXPECT_FALSE(contention.sample(t0 + CpuContention::kWindow, milliseconds(3)));
    // The sample after the restart set a new base of 3 ms, so this window waited 6 of its 10 ms.
    EXPECT_TRUE(contention.sample(t0 + 2 * CpuContention::kWindow, milliseconds(3) + milliseconds(6)));
}

TEST(CpuContentionTest, RestsGrowWhileContentionComesBackAndShrinkOnceItIsGone) {
    CpuContention contention;
    Clock::time_point t{};
    auto delay = milliseconds(0);
    contention.sample(t, delay);
    const auto window = [&](bool busy) {
        t += CpuContention::kWindow;
        delay += busy ? milliseconds(6) : milliseconds(0);
        return contention.sample(t, delay);
    };
    // The loop goes on sampling while it rests (it still serves its clients).
    const auto rest_through = [&] {
        // Rests longer than kCalm must not bring the length back to the first one: sample leaves
        // it alone while the detector rests.
        while (t < contention.rest_until())
            ASSERT_FALSE(window(false));
        contention.end_rest(t);
        EXPECT_FALSE(contention.resting());
    };
    const auto quiet_for = [&](milliseconds how_long) {
        for (auto quiet = milliseconds(0); quiet < how_long; quiet += CpuContention::kWindow)
            ASSERT_FALSE(window(false));
    };

    ASSERT_TRUE(window(true));
    // The time is 10 ms past the detector's initial zero return time, so only the fact that no
    // rest has ended yet keeps this one from doubling.
    contention.begin_rest(t);
    EXPECT_TRUE(contention.resting());
    EXPECT_EQ(contention.rest(), CpuContention::kFirstRest);
    EXPECT_EQ(contention.rest_until(), t + CpuContention::kFirstRest);
    rest_through();
    // Contended again, but only after kSoonAgain: the same rest.
    quiet_for(CpuContention::kSoonAgain + CpuContention::kWindow);
    // This window ends 70 ms after the return (60 quiet, 10 busy), past the 50 ms within which a
    // rest doubles.
    ASSERT_TRUE(window(true));
    contention.begin_rest(t);
    EXPECT_EQ(contention.rest(), CpuContention::kFirstRest);
    rest_through();

    // Contended again at once after each rest: each is twice as long, up to
    // the bound.
    milliseconds expected = CpuContention::kFirstRest;
    // Each busy window ends 10 ms after the return, so the rests go 40, 80, 160, 320, 640, 1280
    // and 2000 ms; the last three rounds check that the bound holds.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(window(true));
        expected = std::min(expected * 2, CpuContention::kMaxRest);
        contention.begin_rest(t);
        EXPECT_EQ(contention.rest(), expected) << "rest " << i;
        rest_through();
    }
    EXPECT_EQ(expected, CpuContention::kMaxRest);

    // Calm for longer than kCalm: the next rest is the first one again.
    quiet_for(CpuContention::kCalm + CpuContention::kWindow);
    // The last quiet window ended 510 ms after the return; at exactly 500 the length would stay,
    // as sample asks for more than kCalm.
    ASSERT_TRUE(window(true));
    contention.begin_rest(t);
    EXPECT_EQ(contention.rest(), CpuContention::kFirstRest);
}

} // namespace
} // namespace brenvale::engine::detail
