/*
 * Fixes the exact text that render and render_duration produce, and the limits of the Duration
 * conversions. The tests are pure calls with no files or shared state. The rendered layout is
 * compared as a whole string, so a new field, a changed default or a different indent shows up
 * here at once.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace brenvale::app {
namespace {

// Also serves as the record of the defaults themselves. Header rules do not appear in the
// rendering.
TEST(ConfigRenderTest, DefaultsRenderExactly) {
    EXPECT_EQ(render(ServerConfig{}), "ServerConfig {\n"
                                      "    port: 80,\n"
                                      "    bind: \"::0\",\n"
                                      "    pool_conf: PoolConfig {\n"
                                      "        n_workers: 16,\n"
                                      "        max_jobs: None,\n"
                                      "        incoming_buf_size: None,\n"
                                      "    },\n"
                                      "    keep_alive_timeout: 0ns,\n"
                                      "    keep_alive_requests: 10000,\n"
                                      "    log_file: None,\n"
                                      "    read_only: false,\n"
                                      "    shutdown_timeout: 10s,\n"
                                      "    allowed_hosts: [],\n"
                                      "    max_upload_size: None,\n"
                                      "}");
}

// A present optional takes three lines, with its value indented one step further, while a list
// stays on one line.
TEST(ConfigRenderTest, PresentValuesRenderAsSome) {
    ServerConfig c;
    c.port = 8080;
    c.bind = "fe80::1%eth0";
    c.read_only = true;
    // The pair is seconds and nanoseconds, so this is a quarter of a second and renders as 250ms.
    c.shutdown_timeout = {0, 250'000'000};
    c.pool_conf.incoming_buf_size = 8;
    c.keep_alive_timeout = {2, 500'000'000};
    // The value itself is C:\logs\"a".log; rendering puts a backslash before each backslash and
    // each quote.
    c.log_file = "C:\\logs\\\"a\".log";
    // The largest 64-bit value must print digit for digit, which a detour through a double would
    // not allow.
    c.max_upload_size = 18446744073709551615u;
    c.allowed_hosts = {"files.example", "h\"q"};
    EXPECT_EQ(render(c), "ServerConfig {\n"
                         "    port: 8080,\n"
                         "    bind: \"fe80::1%eth0\",\n"
                         "    pool_conf: PoolConfig {\n"
                         "        n_workers: 16,\n"
                         "        max_jobs: None,\n"
                         "        incoming_buf_size: Some(\n"
                         "            8,\n"
                         "        ),\n"
                         "    },\n"
                         "    keep_alive_timeout: 2.5s,\n"
                         "    keep_alive_requests: 10000,\n"
                         "    log_file: Some(\n"
                         "        \"C:\\\\logs\\\\\\\"a\\\".log\",\n"
                         "    ),\n"
                         "    read_only: true,\n"
                         "    shutdown_timeout: 250ms,\n"
                         "    allowed_hosts: [\"files.example\", \"h\\\"q\"],\n"
                         "    max_upload_size: Some(\n"
                         "        18446744073709551615,\n"
                         "    ),\n"
                         "}");
}

TEST(DurationTest, Rendering) {
    struct Case {
        Duration d;
        std::string text;
    };
    // The unit is the largest one with a nonzero whole part, and trailing zeros of the fraction
    // are dropped: 1,500 ns is 1.5 microseconds, and 1,000,001 ns is 1.000001ms. Zero falls to
    // "0ns". The bytes C2 B5 are the micro sign in UTF-8.
    const Case cases[] = {
        {{0, 0}, "0ns"},
        {{0, 1}, "1ns"},
        {{0, 999}, "999ns"},
        {{0, 400'000}, "400\xc2\xb5s"},
        {{0, 1'500}, "1.5\xc2\xb5s"},
        {{0, 2'500'000}, "2.5ms"},
        {{0, 1'000'001}, "1.000001ms"},
        {{1, 0}, "1s"},
        {{2, 500'000'000}, "2.5s"},
        {{1, 1}, "1.000000001s"},
        {{5, 0}, "5s"},
        {{18446744073709551615u, 999'999'999}, "18446744073709551615.999999999s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(render_duration(c.d), c.text) << c.text;
}

TEST(DurationTest, FromSeconds) {
    struct Case {
        double seconds;
        std::optional<Duration> d;
    };
    // Results are rounded to the nearest nanosecond, and the carry reaches the seconds:
    // 1.9999999999 becomes exactly 2. Negative numbers, NaN, infinity and 2^64 give no duration,
    // but -0.0 counts as zero.
    const Case cases[] = {
        {2.5, Duration{2, 500'000'000}},
        {0.0004, Duration{0, 400'000}},
        {0, Duration{0, 0}},
        {1.9999999999, Duration{2, 0}},
        {120, Duration{120, 0}},
        {-1, std::nullopt},
        {-0.0, Duration{0, 0}},
        {NAN, std::nullopt},
        {INFINITY, std::nullopt},
        {18446744073709551616.0, std::nullopt},
        {18446744073709549568.0, Duration{18446744073709549568u, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Duration::from_seconds(c.seconds), c.d) << c.seconds;
}

TEST(DurationTest, SaturatingConversions) {
    EXPECT_EQ(Duration({1, 5'000'000}).whole_millis(), 1005u);
    // Parts of a millisecond are dropped; main relies on this zero to turn keep-alive off for
    // shorter timeouts.
    EXPECT_EQ(Duration({0, 999'999}).whole_millis(), 0u);
    // Multiplying by 1000 would overflow, so the result stops at the 64-bit maximum.
    EXPECT_EQ(Duration({18446744073709551615u, 0}).whole_millis(), 18446744073709551615u);
    // A signed 64-bit count of nanoseconds covers only about 292 years, so longer durations are
    // held at its maximum.
    EXPECT_EQ(Duration({18446744073709551615u, 0}).saturated_nanoseconds().count(), INT64_MAX);
    EXPECT_EQ(Duration({3, 7}).saturated_nanoseconds().count(), 3'000'000'007);
}

} // namespace
} // namespace brenvale::app
