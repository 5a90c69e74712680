/*
 * Compares os_error_text with the C library's English wording, including two edge values.
 */
#include "os/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace brenvale::os {
namespace {

TEST(OsErrorTextTest, GivesTheSystemDescription) {
    struct Case {
        int errno_value;
        std::string text;
    };
    // 0 is a known value with a text of its own; 99999 has none, so the number appears in the
    // text.
    const Case cases[] = {
        {EINVAL, "Invalid argument"},
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {ECONNRESET, "Connection reset by peer"},
        {0, "Success"},
        {99999, "Unknown error 99999"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(os_error_text(c.errno_value), c.text) << c.errno_value;
}

} // namespace
} // namespace brenvale::os
