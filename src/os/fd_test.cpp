/*
 * Checks descriptor ownership by asking the kernel whether a raw number is still open after its
 * owner was destroyed, moved, reset or closed. The raw number is noted first, because the owner
 * forgets it. write_all is run against a pipe and against descriptors that refuse writes.
 */
#include "os/fd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace brenvale::os {
namespace {

int open_null() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// F_GETFD changes nothing and fails on a closed number. Numbers are reused, so the answer means
// something only if no other open has come in between.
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

    // Here operator= sees its own address and returns at once, leaving the descriptor owned and
    // open.
    auto& self = third;
    third = std::move(self);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
}

TEST(UniqueFdTest, ResetClosesAndReleaseDoesNot) {
    UniqueFd fd(open_null());
    const int old = fd.get();
    // Opened while `old` is still open, so the two numbers differ and the check on `old` below
    // cannot hit a reused one.
    const int next = open_null();
    fd.reset(next);
    EXPECT_FALSE(is_open(old));
    EXPECT_EQ(fd.get(), next);

    const int released = fd.release();
    EXPECT_EQ(released, next);
    EXPECT_FALSE(fd.valid());
    EXPECT_TRUE(is_open(released));
    // Takes the released descriptor back, so that the plain reset after it has something to close.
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
    // close() empties the owner before it looks at the result, so the destructor does not try this
    // number again.
    auto closed = never_opened.close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), EBADF);
    EXPECT_FALSE(never_opened.valid());
}

TEST(WriteAllTest, WritesEveryByteThroughShortWritesOrGivesTheErrno) {
    // 1 MiB through a pipe of 64 KiB: the writes come back short.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd out(ends[0]), in(ends[1]);
    std::string bytes(1 << 20, '\0');
    // The pattern repeats every 251 bytes (0, 131, 11, ...), which does not divide the 4096-byte
    // reads, so a lost or repeated block would show.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 % 251);
    std::string got;
    // Has to run beside the writer: once the pipe is full, write blocks until someone reads. `got`
    // needs no lock, as it is read only after the join.
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(write_all(in.get(), bytes).has_value());
    // Closing the write end is what ends the reader's loop; without it join would wait forever.
    in.reset();
    reader.join();
    EXPECT_EQ(got, bytes);

    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    auto failed = write_all(full.get(), "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), ENOSPC);
    UniqueFd read_only(open_null());
    EXPECT_EQ(write_all(read_only.get(), "x").error(), EBADF);
    // An empty buffer never reaches write, so even a read-only descriptor gives success.
    EXPECT_TRUE(write_all(read_only.get(), "").has_value()) << "nothing to write";
}

} // namespace
} // namespace brenvale::os
