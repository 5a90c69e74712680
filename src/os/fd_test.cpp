#include "os/fd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace brenvale::os {
namespace {

int open_null() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, DestructionClosesTheDescriptor) {
    int raw = -1;
    {
        UniqueFd fd(open_null());
        raw = fd.get();
        ASSERT_TRUE(fd.valid());
        ASSERT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
    EXPECT_FALSE(UniqueFd().valid());
    EXPECT_FALSE(UniqueFd(-1).valid());
}

TEST(UniqueFdTest, MovingHandsTheDescriptorOnAndAssignmentClosesTheOldOne) {
    UniqueFd first(open_null());
    const int raw = first.get();
    UniqueFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), raw);
    EXPECT_TRUE(is_open(raw));

    UniqueFd third(open_null());
    const int replaced = third.get();
    third = std::move(second);
    EXPECT_FALSE(is_open(replaced));
    EXPECT_EQ(third.get(), raw);
    EXPECT_EQ(second.get(), -1);
    EXPECT_TRUE(is_open(raw));

    auto& self = third;
    third = std::move(self);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
}

TEST(UniqueFdTest, ResetClosesAndReleaseDoesNot) {
    UniqueFd fd(open_null());
    const int old = fd.get();
    const int next = open_null();
    fd.reset(next);
    EXPECT_FALSE(is_open(old));
    EXPECT_EQ(fd.get(), next);

    const int released = fd.release();
    EXPECT_EQ(released, next);
    EXPECT_FALSE(fd.valid());
    EXPECT_TRUE(is_open(released));
    fd.reset(released);
    fd.reset();
    EXPECT_FALSE(is_open(released));
}

TEST(UniqueFdTest, CloseReportsTheFailureAndReleasesEitherWay) {
    UniqueFd fd(open_null());
    const int raw = fd.get();
    EXPECT_TRUE(fd.close().has_value());
    EXPECT_FALSE(fd.valid());
    EXPECT_FALSE(is_open(raw));
    EXPECT_TRUE(fd.close().has_value()) << "closing an empty descriptor";

    UniqueFd never_opened(1'000'000); // above any descriptor the process can hold
    auto closed = never_opened.close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), EBADF);
    EXPECT_FALSE(never_opened.valid());
}

} // namespace
} // namespace brenvale::os
