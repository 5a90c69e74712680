/*
 * Checks append_decimal and decimal against the same table of numbers and their digits.
 */
#include "text/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace brenvale::text {
namespace {

TEST(Decimal, AppendsTheDigits) {
    struct Row {
        // 2^32 would be cut to 0 by a 32-bit parameter, and the largest value needs all 20 places
        // of the digit buffer.
        std::uint64_t n;
        std::string digits;
    };
    // clang-format off
    const Row rows[] = {
        {0,                                       "0"},
        {7,                                       "7"},
        {10,                                      "10"},
        {404,                                     "404"},
        {65535,                                   "65535"},
        {4294967296,                              "4294967296"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
    };
    // clang-format on
    for (const Row& row : rows) {
        // Starting from a non-empty text shows that append_decimal adds to it.
        std::string out = "n=";
        append_decimal(out, row.n);
        EXPECT_EQ(out, "n=" + row.digits) << row.digits;
        EXPECT_EQ(decimal(row.n), row.digits);
    }
}

} // namespace
} // namespace brenvale::text
