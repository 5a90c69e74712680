/*
 * Checks the process-wide logger by capturing standard error around calls to log, and the level
 * validation by its results. The tests share one logger, so the fixture resets its level after
 * each.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brenvale::log {
namespace {

class LoggerTest : public ::testing::Test {
protected:
    // The level outlives the fixture; without this, a test that raises or lowers it would change
    // what the next one sees.
    void TearDown() override { set_level(kError); }
};

TEST_F(LoggerTest, MessagesPassUpToTheMaximumLevel) {
    struct Case {
        LogLevel max;
        LogLevel level;
        bool shown;
    };
    // A level equal to the maximum passes; a maximum of 0 silences even errors.
    const Case cases[] = {
        {1, 1, true}, {1, 2, false}, {1, 3, false}, {0, 1, false}, {3, 3, true}, {2, 2, true}, {2, 3, false},
    };
    for (const Case& c : cases) {
        set_level(c.max);
        ::testing::internal::CaptureStderr();
        log(c.level, "message\n");
        std::string out = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.shown ? "message\n" : "") << "max " << int(c.max) << " level " << int(c.level);
    }
}

TEST_F(LoggerTest, StartsAtErrorsOnly) {
    EXPECT_EQ(level(), kError);
}

TEST_F(LoggerTest, ValidatesLevelNumbers) {
    EXPECT_EQ(validate_level(0).value(), 0);
    EXPECT_EQ(validate_level(3).value(), 3);
    EXPECT_EQ(validate_level(4).error(), "Invalid log level: 4");
    // 255 fits in a LogLevel, yet is refused for exceeding 3.
    EXPECT_EQ(validate_level(255).error(), "Invalid log level: 255");
}

TEST_F(LoggerTest, ConcurrentMessagesNeverInterleave) {
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (char c = 'a'; c < 'a' + 8; ++c)
        threads.emplace_back([c] {
            std::string line(200, c);
            line += '\n';
            for (int i = 0; i < 50; ++i)
                log(kError, line);
        });
    for (auto& t : threads)
        t.join();
    std::string out = ::testing::internal::GetCapturedStderr();
    // 8 threads write 50 lines of 200 letters and a line feed: 80400 bytes. Equal lengths let the
    // loop below step by 201 and compare each line with its first letter.
    ASSERT_EQ(out.size(), 8u * 50u * 201u);
    for (std::size_t pos = 0; pos < out.size(); pos += 201)
        EXPECT_EQ(out.substr(pos, 200), std::string(200, out[pos])) << "at " << pos;
}

} // namespace
} // namespace brenvale::log
