/*
 * Checks that c_path refuses with EINVAL a string holding a NUL byte at its start, middle or end,
 * and accepts strings without one, even an empty one.
 */
#include "os/path.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace brenvale::os {
namespace {

TEST(CPathTest, NulInPathIsRefusedNeverCutShort) {
    struct Case {
        std::string path;
        int error; // 0: accepted
    };
    // The explicit lengths keep the NUL in the string: built without the 10, the second refused
    // case would be just "a.txt" and be accepted.
    const Case cases[] = {
        {"index.html", 0},
        {"/srv/a b/%00.txt", 0},
        {"", 0}, // the system itself answers ENOENT
        {std::string("\0", 1), EINVAL},
        {std::string("a.txt\0.php", 10), EINVAL},
        {std::string("trailing\0", 9), EINVAL},
        {std::string("/etc/passwd\0/x", 14), EINVAL},
    };
    for (const Case& c : cases) {
        auto r = c_path(c.path);
        if (c.error != 0) {
            ASSERT_FALSE(r.has_value()) << c.path;
            EXPECT_EQ(r.error(), c.error) << c.path;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.path;
        EXPECT_EQ(*r, c.path.c_str()) << c.path;
    }
}

} // namespace
} // namespace brenvale::os
