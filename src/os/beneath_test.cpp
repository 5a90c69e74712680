/*
 * Runs the path-opening functions against a real directory tree, made anew for each test and
 * removed after it. The fixture builds a root full of links beside a directory that must stay out
 * of reach, and holds the root's descriptor, from which every call resolves. Tables of paths then
 * give the expected content, new file, parent directory or errno. open_beneath and walk_beneath
 * run through the same tables, so a result that differs between the two forms shows as a failure.
 */
#include "os/beneath.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvale::os {
namespace {

namespace fs = std::filesystem;

// A root with links that stay inside it and links that lead out, next to a
// directory "outside" that nothing may reach:
//   root/file.txt "in", root/dir/deep.txt "deep"
//   link_file -> file.txt, link_dir -> dir, dir/up -> ../file.txt,
//   dir/to_root -> .., abs_in -> {root}/file.txt, abs_dir -> {root}/dir,
//   out_rel -> ../outside/secret.txt, out_dir -> ../outside,
//   out_abs -> {outside}/secret.txt, dir/sneaky -> ../../outside/secret.txt,
//   out_new -> ../outside/new.txt (dangling), dangling -> nothing.txt,
//   loop -> loop, proc_magic -> /proc/self/cwd
class BeneathTree : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/brenvale-beneath-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Resolves links in the temporary directory's own path, so that root_ has the form getcwd
        // gives, as Beneath asks.
        base_ = fs::canonical(pattern).string();
        root_ = base_ + "/root";
        outside_ = base_ + "/outside";
        fs::create_directories(root_ + "/dir");
        fs::create_directories(outside_);
        write(root_ + "/file.txt", "in");
        write(root_ + "/dir/deep.txt", "deep");
        write(outside_ + "/secret.txt", "secret");
        link("file.txt", "link_file");
        link("dir", "link_dir");
        link("../file.txt", "dir/up");
        link("..", "dir/to_root");
        link(root_ + "/file.txt", "abs_in");
        link(root_ + "/dir", "abs_dir");
        link("../outside/secret.txt", "out_rel");
        link("../outside", "out_dir");
        link(outside_ + "/secret.txt", "out_abs");
        link("../../outside/secret.txt", "dir/sneaky");
        link("../outside/new.txt", "out_new");
        link("nothing.txt", "dangling");
        link("loop", "loop");
        link("/proc/self/cwd", "proc_magic");
        root_fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_fd_.valid());
    }
    // remove_all deletes the links themselves without following them. root_fd_ is still open here,
    // which Linux allows, and closes with the fixture.
    void TearDown() override { fs::remove_all(base_); }

    // The temporary stream is destroyed at the end of the statement, so the content is flushed and
    // the file closed before the next step.
    static void write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
    // The target is stored as plain text and not looked up, so dangling and looping links can be
    // made. A relative target counts from the link's own directory, not from the root.
    void link(const std::string& target, const std::string& name) const {
        fs::create_symlink(target, root_ + "/" + name);
    }
    // Lends the descriptor and a view of root_: the result is valid only while the fixture lives,
    // and must not be used to close anything.
    Beneath root() const { return Beneath{root_fd_.get(), root_}; }

    static std::string read_fd(int fd) {
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    // Inode numbers tell files apart only within one filesystem, which is enough for a tree
    // created under a single base directory.
    static ino_t inode_of_fd(int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
    }
    // stat follows links, so a path through a link gives the inode of the file it leads to.
    static ino_t inode_of(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Everything under "outside", to show that nothing there changed.
    std::string outside_listing() const {
        // For the tree as built this gives "secret.txt:6 ", so a file added, removed or changed in
        // size alters the text.
        std::string out;
        for (const auto& e : fs::directory_iterator(outside_))
            out += e.path().filename().string() + ":" + std::to_string(fs::file_size(e.path())) + " ";
        return out;
    }

    std::string base_, root_, outside_;
    UniqueFd root_fd_;
};

using OpenFn = std::expected<UniqueFd, int> (*)(Beneath, std::string_view, int, mode_t);

struct ReadCase {
    const char* path;
    const char* content; // nullptr: fails with `error`
    int error;
};

// In walk_beneath, "dir/to_root/file.txt" enters dir, replaces the link by "..", which drops dir
// again, and finds file.txt in the root. "dir/sneaky" has one ".." more: the first drops dir, the
// second finds nothing left to drop and gives EXDEV. "abs_in" loses the root's prefix and
// continues as "file.txt"; open_beneath gets there only by falling back to the walk.
// "/etc/hostname" is refused before any lookup, so it need not exist.
constexpr ReadCase kReadCases[] = {
    {"file.txt", "in", 0},
    {"dir/deep.txt", "deep", 0},
    {"./dir//deep.txt", "deep", 0},
    {"link_file", "in", 0},
    {"link_dir/deep.txt", "deep", 0},
    {"dir/up", "in", 0},
    {"dir/../file.txt", "in", 0},
    {"dir/to_root/file.txt", "in", 0},
    {"abs_in", "in", 0},
    {"abs_dir/deep.txt", "deep", 0},
    {"out_rel", nullptr, EXDEV},
    {"out_dir/secret.txt", nullptr, EXDEV},
    {"out_abs", nullptr, EXDEV},
    {"dir/sneaky", nullptr, EXDEV},
    {"../outside/secret.txt", nullptr, EXDEV},
    {"dir/../../outside/secret.txt", nullptr, EXDEV},
    {"/etc/hostname", nullptr, EXDEV},
    {"loop", nullptr, ELOOP},
    {"dangling", nullptr, ENOENT},
    {"missing/x", nullptr, ENOENT},
    {"file.txt/", nullptr, ENOTDIR},
    {"file.txt/x", nullptr, ENOTDIR},
};

TEST_F(BeneathTree, LinksInsideAreFollowedAndEveryWayOutIsRefused) {
    // A function pointer carries no default arguments, so the mode has to be passed even for a
    // read.
    for (auto [fn, label] : {std::pair<OpenFn, const char*>{open_beneath, "open_beneath"},
                             std::pair<OpenFn, const char*>{walk_beneath, "walk_beneath"}}) {
        for (const ReadCase& c : kReadCases) {
            auto opened = fn(root(), c.path, O_RDONLY, 0);
            if (c.content != nullptr) {
                // The streamed message is evaluated only when the assertion fails, so error() is
                // not called on a result that holds a descriptor.
                ASSERT_TRUE(opened.has_value()) << label << " " << c.path << ": " << std::strerror(opened.error());
                EXPECT_EQ(read_fd(opened->get()), c.content) << label << " " << c.path;
            } else {
                ASSERT_FALSE(opened.has_value()) << label << " " << c.path << " opened";
                EXPECT_EQ(opened.error(), c.error) << label << " " << c.path << ": " << std::strerror(opened.error());
            }
        }
    }
}

// With an empty root path, open_beneath returns the kernel's EXDEV without trying the walk, while
// walk_beneath gets the same errno from below_root, which matches nothing against an empty root.
TEST_F(BeneathTree, MagicLinksAndAbsoluteLinksWithoutARootPathAreRefused) {
    for (OpenFn fn : {open_beneath, walk_beneath}) {
        EXPECT_FALSE(fn(root(), "proc_magic/file.txt", O_RDONLY, 0).has_value());
        auto no_root_path = fn(Beneath{root_fd_.get(), ""}, "abs_in", O_RDONLY, 0);
        ASSERT_FALSE(no_root_path.has_value());
        EXPECT_EQ(no_root_path.error(), EXDEV);
    }
}

TEST_F(BeneathTree, CreatesInsideButNeverThroughALinkThatLeadsOut) {
    struct Case {
        const char* path;
        const char* created; // the new file's path under the root, or nullptr: fails with `error`
        int error;
    };
    // "dangling" is followed to nothing.txt, whose absence is what O_CREAT fills. "out_new"
    // dangles too, but its ".." is refused before the name outside is reached. "dir/sneaky" points
    // at an existing file, so it covers opening for writing as well as creating.
    const Case cases[] = {
        {"new.txt", "new.txt", 0},      {"link_dir/new2.txt", "dir/new2.txt", 0},
        {"dangling", "nothing.txt", 0}, {"out_dir/new.txt", nullptr, EXDEV},
        {"out_new", nullptr, EXDEV},    {"dir/sneaky", nullptr, EXDEV},
    };
    for (OpenFn fn : {open_beneath, walk_beneath}) {
        const std::string before = outside_listing();
        for (const Case& c : cases) {
            auto opened = fn(root(), c.path, O_WRONLY | O_CREAT, 0644);
            if (c.created != nullptr) {
                ASSERT_TRUE(opened.has_value()) << c.path << ": " << std::strerror(opened.error());
                // Equal inodes show that the descriptor is the file at the expected place, not
                // merely that some file was created.
                EXPECT_EQ(inode_of_fd(opened->get()), inode_of(root_ + "/" + c.created)) << c.path;
                // The second function needs the names missing again; for "dangling" this removes
                // the target and leaves the link.
                fs::remove(root_ + "/" + c.created);
            } else {
                ASSERT_FALSE(opened.has_value()) << c.path;
                EXPECT_EQ(opened.error(), c.error) << c.path;
            }
        }
        EXPECT_EQ(outside_listing(), before);
        EXPECT_FALSE(fs::exists(outside_ + "/new.txt"));
    }
}

// Only the last component depends on `follow`. Links in the directory part are followed either
// way, so "out_dir/new.txt" fails with both values, while "out_rel" unfollowed is just a name in
// the root.
TEST_F(BeneathTree, ParentOfTheLastNameFollowsItsLinksOnlyWhenAsked) {
    struct Case {
        const char* path;
        bool follow;
        const char* dir;  // the directory expected, relative to the root ("" the root); nullptr: fails
        const char* name; // or the errno below
        int error;
    };
    // "dir/up" followed becomes "dir/../file.txt", whose parent "dir/.." opens as the root.
    // "out_rel" becomes "../outside/secret.txt", whose parent is refused. "dir/" leaves an empty
    // last name, hence EISDIR although dir exists.
    const Case cases[] = {
        {"new.txt", true, "", "new.txt", 0},
        {"dir/new.txt", true, "dir", "new.txt", 0},
        {"link_dir/new.txt", true, "dir", "new.txt", 0},
        {"link_file", true, "", "file.txt", 0},
        {"link_file", false, "", "link_file", 0},
        {"dir/up", true, "", "file.txt", 0},
        {"abs_in", true, "", "file.txt", 0},
        {"dangling", true, "", "nothing.txt", 0},
        {"out_rel", false, "", "out_rel", 0},
        {"out_rel", true, nullptr, nullptr, EXDEV},
        {"out_abs", true, nullptr, nullptr, EXDEV},
        {"out_new", true, nullptr, nullptr, EXDEV},
        {"dir/sneaky", true, nullptr, nullptr, EXDEV},
        {"out_dir/new.txt", true, nullptr, nullptr, EXDEV},
        {"out_dir/new.txt", false, nullptr, nullptr, EXDEV},
        {"../new.txt", false, nullptr, nullptr, EXDEV},
        {"loop", true, nullptr, nullptr, ELOOP},
        {"missing/new.txt", true, nullptr, nullptr, ENOENT},
        {"file.txt/new.txt", true, nullptr, nullptr, ENOTDIR},
        {"", true, nullptr, nullptr, EISDIR},
        {"dir/", true, nullptr, nullptr, EISDIR},
        {"dir/..", false, nullptr, nullptr, EISDIR},
    };
    // Nothing is created by these calls, so all cases can share one tree.
    for (const Case& c : cases) {
        auto parent = open_parent_beneath(root(), c.path, c.follow);
        if (c.dir != nullptr) {
            ASSERT_TRUE(parent.has_value()) << c.path << " " << c.follow << ": " << std::strerror(parent.error());
            // An empty `dir` leaves root_ with a trailing "/", which names the root itself.
            EXPECT_EQ(inode_of_fd(parent->dir.get()), inode_of(root_ + "/" + c.dir)) << c.path << " " << c.follow;
            EXPECT_EQ(parent->name, c.name) << c.path << " " << c.follow;
            // The descriptor can be synced: it is a directory opened for reading.
            EXPECT_EQ(::fsync(parent->dir.get()), 0) << c.path;
        } else {
            ASSERT_FALSE(parent.has_value()) << c.path << " " << c.follow;
            EXPECT_EQ(parent.error(), c.error) << c.path << " " << c.follow << ": " << std::strerror(parent.error());
        }
    }
}

} // namespace
} // namespace brenvale::os
