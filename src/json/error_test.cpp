/*
 * Checks the displayed form of errors with and without a position.
 */
#include "json/error.hpp"

#include <gtest/gtest.h>

namespace brenvale::json {
namespace {

TEST(Error, DisplayPrefixesTheStartPositionWhenLocated) {
    struct Row {
        Error error;
        std::string_view shown;
    };
    // The UINT64_MAX row needs 20 digits for its line number. The fourth row holds a lexer
    // message: its own bracketed position must pass through without a second prefix.
    const Row rows[] = {
        {{"Unknown token", FilePosition{0, 7, 0, 8}}, "[0:7]: Unknown token"},
        {{"Expected ':'", FilePosition{12, 1, 13, 4}}, "[12:1]: Expected ':'"},
        {{"m", FilePosition{UINT64_MAX, 0, 0, 0}}, "[18446744073709551615:0]: m"},
        {{"[0:0] Unterminated string", std::nullopt}, "[0:0] Unterminated string"},
        {{"invalid float literal", std::nullopt}, "invalid float literal"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(to_string(row.error), row.shown) << row.error.msg;
}

} // namespace
} // namespace brenvale::json
