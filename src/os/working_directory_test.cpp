/*
 * Checks the recorded working directory against paths built from a temporary directory, and in
 * places against a direct getcwd. The tests move the directory of the whole process, so the
 * fixture saves it before each one and goes back there at the end. They cover changes that
 * succeed, changes that fail and a plain chdir that the record does not notice.
 */
#include "os/working_directory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace brenvale::os {
namespace {

std::string getcwd_now() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

// A fresh directory (resolved, as getcwd reports it) holding a file
// "file.txt" and a directory "sub"; the working directory is restored after.
class WorkingDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = getcwd_now();
        std::string pattern = (std::filesystem::temp_directory_path() / "brenvale-os-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs a writable buffer, and pattern then
        // holds the real name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = std::filesystem::canonical(pattern).string();
        std::ofstream(dir_ + "/file.txt") << "x";
        std::filesystem::create_directory(dir_ + "/sub");
    }
    void TearDown() override {
        // Leave the temporary directory before it is removed.
        EXPECT_TRUE(change_working_directory(saved_).has_value());
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string saved_;
    std::string dir_;
};

TEST_F(WorkingDirectoryTest, ChangeRecordsTheNewDirectoryAndOldValuesStayValid) {
    ASSERT_TRUE(change_working_directory(dir_).has_value());
    auto first = working_directory();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, dir_);
    EXPECT_EQ(getcwd_now(), dir_);

    ASSERT_TRUE(change_working_directory("sub").has_value());
    EXPECT_EQ(*working_directory().value(), dir_ + "/sub");
    EXPECT_EQ(**first, dir_) << "a value handed out earlier is kept";

    ASSERT_TRUE(change_working_directory("/").has_value());
    EXPECT_EQ(*working_directory().value(), "/");
}

TEST_F(WorkingDirectoryTest, FailedChangeLeavesTheDirectoryAlone) {
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"missing", ENOENT},
        {"file.txt", ENOTDIR},
        {"", ENOENT},
        {std::string("sub\0/../..", 10), EINVAL}, // "sub" exists: never cut short
    };
    // Set once, not per case: the relative names resolve against dir_ in each round only because a
    // failed change leaves it in place.
    ASSERT_TRUE(change_working_directory(dir_).has_value());
    for (const Case& c : cases) {
        auto r = change_working_directory(c.path);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
        EXPECT_EQ(*working_directory().value(), dir_) << c.path;
        EXPECT_EQ(getcwd_now(), dir_) << c.path;
    }
}

TEST_F(WorkingDirectoryTest, ChdirByOtherMeansIsSeenOnlyAfterRefresh) {
    ASSERT_TRUE(change_working_directory(dir_).has_value());
    // From here the process is in dir_/sub while the record still says dir_.
    ASSERT_EQ(::chdir("sub"), 0);
    EXPECT_EQ(*working_directory().value(), dir_) << "kept value, no getcwd per call";
    refresh_working_directory();
    EXPECT_EQ(*working_directory().value(), dir_ + "/sub");
}

} // namespace
} // namespace brenvale::os
