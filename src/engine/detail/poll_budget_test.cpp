#include "engine/detail/poll_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace brenvale::engine::detail {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

struct Case {
    const char* what;
    std::vector<nanoseconds> waits;
    nanoseconds budget;
};

TEST(PollBudgetTest, FollowsTheWaitsItSees) {
    const Case cases[] = {
        {"an idle loop never polls", {microseconds(5'000), microseconds(1'000'000)}, nanoseconds(0)},
        {"a short wait starts polling", {microseconds(20)}, PollBudget::kStart},
        {"waits within the bound double it up to the bound",
         {PollBudget::kMax, PollBudget::kMax, PollBudget::kMax, PollBudget::kMax, PollBudget::kMax},
         PollBudget::kMax},
        {"a wait the polling covered changes nothing", {microseconds(20), microseconds(3)}, PollBudget::kStart},
        {"a wait past the bound halves it",
         {PollBudget::kMax, PollBudget::kMax, PollBudget::kMax, PollBudget::kMax, PollBudget::kMax, microseconds(500)},
         PollBudget::kMax / 2},
        {"below the start it stops polling", {microseconds(20), microseconds(500)}, nanoseconds(0)},
        {"a wait just past the bound is long", {microseconds(20), PollBudget::kMax + microseconds(1)}, nanoseconds(0)},
    };
    for (const Case& c : cases) {
        PollBudget budget;
        for (nanoseconds wait : c.waits)
            budget.record(wait);
        EXPECT_EQ(budget.budget(), c.budget) << c.what;
    }
}

// However the waits come, the loop never polls longer than the bound, and
// long waits alone bring it back to sleeping at once.
TEST(PollBudgetTest, StaysWithinTheBoundAndDecaysOnLongWaits) {
    PollBudget budget;
    for (int i = 0; i < 1000; ++i) {
        budget.record(microseconds(i % 7 == 0 ? 10'000 : 1 + i % 40));
        ASSERT_LE(budget.budget(), PollBudget::kMax);
    }
    // Halved from the bound (16 times the start) four times, it is at the
    // start; once more, and it is gone.
    static_assert(PollBudget::kMax == 16 * PollBudget::kStart);
    for (int i = 0; i < 5; ++i)
        budget.record(microseconds(10'000));
    EXPECT_EQ(budget.budget(), nanoseconds(0));
}

} // namespace
} // namespace brenvale::engine::detail
