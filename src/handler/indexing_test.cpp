/*
 * Tests the directory listing against real files. The fixture makes a temporary directory the
 * working directory, the listing tests fill it through the make_ helpers, and a rendered page is
 * compared as one whole string, so a single wrong byte fails the test. Most expected pages are put
 * together from page() and the row helpers. Failures are compared by text and errno. The link and
 * size functions need no file system and are checked from tables of input and expected text. The
 * working directory belongs to the whole process, so the fixture's tests must not run in parallel
 * threads of one process.
 */
#include "handler/indexing.hpp"

#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/working_directory.hpp"
#include "testing/descriptors.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brenvale::handler {
namespace {

// Runs each test in a fresh temporary directory that is the root (working
// directory) for its duration; the previous directory is restored after.
class IndexPage : public ::testing::Test {
protected:
    // The old working directory is saved before anything changes, since TearDown goes back to it.
    // A failed ASSERT returns from here at once; GoogleTest then skips the test body but still
    // runs TearDown.
    void SetUp() override {
        auto cwd = os::working_directory();
        ASSERT_TRUE(cwd);
        previous_ = **cwd;
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable string;
        // afterwards it holds the path of the new directory.
        std::string pattern = (std::filesystem::temp_directory_path() / "brenvale-index-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << os::os_error_text(errno);
        ASSERT_TRUE(os::change_working_directory(pattern));
        // Read back after the change instead of copied from the pattern, so that root_ has the
        // spelling the working directory is reported with. The two can differ when the temporary
        // path runs through a symbolic link, and directories are matched against the root
        // component by component.
        root_ = **os::working_directory();
    }
    // Leaves the temporary directory before deleting it, so that the process is not left in a
    // removed working directory.
    void TearDown() override {
        (void)os::change_working_directory(previous_);
        // With an error_code argument remove_all reports a system error there instead of throwing
        // out of TearDown. Symbolic links are removed themselves, not followed.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // A failed ASSERT in a helper leaves only the helper: the calling test is marked as failed but
    // goes on with its next line.
    void make_dir(const std::string& relative) {
        ASSERT_EQ(::mkdir((root_ + "/" + relative).c_str(), 0755), 0) << relative << ": " << os::os_error_text(errno);
    }
    // Sets the size with ftruncate and writes no content, because a listing shows only the size: a
    // file of 1048576 bytes costs no megabyte of writes.
    void make_file(const std::string& relative, std::uint64_t size) {
        const std::string path = root_ + "/" + relative;
        os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_GE(fd.get(), 0) << relative << ": " << os::os_error_text(errno);
        EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0) << relative;
    }
    // The target is stored as written and need not exist, which is how the dangling links are
    // made. A relative target is resolved from the directory holding the link: "../a.txt" in "my
    // docs/link" means a.txt in the root.
    void make_symlink(const std::string& target, const std::string& relative) {
        ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + relative).c_str()), 0) << relative;
    }

    // Absolute path of the temporary directory; the tests append "/" and a relative path to it.
    std::string root_;
    std::string previous_;
};

// The expected page around `rows`. The title goes in twice, as title and as heading, and nothing
// is escaped here: callers pass text that is already HTML-escaped and rows already in listing
// order.
std::string page(std::string_view title, std::string_view rows) {
    std::string out = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></meta><title>";
    out += title;
    out += "</title><style>body{text-align:left;}td{padding-right:1em;}td:first-child{padding-right:0.2em;}</style>"
           "</head><body><h1>";
    out += title;
    out += "</h1><table><tr><th></th><th>Name</th><th>Size</th></tr>";
    out += rows;
    out += "</table></body></html>";
    return out;
}
// Like a directory's row, the parent row has two cells and no size cell. `href` must already be
// encoded and carry its "?hidden=false" if one is expected.
std::string parent_row(std::string_view href) {
    return "<tr><td>&larr; </td><td><a href=\"" + std::string(href) + "\">..</a></td></tr>";
}
// `href` is percent-encoded and `name` HTML-escaped by the caller, so the two differ for the same
// entry: "/my%20docs/" and "my docs".
std::string dir_row(std::string_view href, std::string_view name) {
    return "<tr><td>&#128447;</td><td><a href=\"" + std::string(href) + "\">" + std::string(name) + "</a></td></tr>";
}
// The only row with a third cell; `size` is the finished text, such as "2 KiB", not a number.
std::string file_row(std::string_view href, std::string_view name, std::string_view size) {
    return "<tr><td>&#128456;</td><td><a href=\"" + std::string(href) + "\">" + std::string(name) + "</a></td><td>" +
           std::string(size) + "</td></tr>";
}

// Spells the page out in full instead of using page() and the row helpers, so that a mistake
// shared by those helpers and the renderer would still show here.
TEST_F(IndexPage, WorkedExampleByteForByte) {
    make_dir("docs");
    make_file("a.txt", 1536);
    const std::string expected =
        R"(<!DOCTYPE html><html><head><meta charset="UTF-8"></meta><title>Index of /</title><style>)"
        R"(body{text-align:left;}td{padding-right:1em;}td:first-child{padding-right:0.2em;}</style></head>)"
        R"(<body><h1>Index of /</h1><table><tr><th></th><th>Name</th><th>Size</th></tr>)"
        R"(<tr><td>&#128456;</td><td><a href="/a.txt">a.txt</a></td><td>2 KiB</td></tr>)"
        R"(<tr><td>&#128447;</td><td><a href="/docs/">docs</a></td></tr></table></body></html>)";
    // Three spellings of the root must give the same page: the empty and "." components of "//./"
    // change neither the title nor the links, and none of them brings in a parent row.
    for (const std::string& directory : {root_, root_ + "/", root_ + "//./"}) {
        auto rendered = render_directory_index(directory, true);
        ASSERT_TRUE(rendered) << directory << ": " << rendered.error().text;
        EXPECT_EQ(*rendered, expected) << directory;
    }
}

// With no entries and no parent inside the root, the table ends after its header row; this is not
// an error.
TEST_F(IndexPage, EmptyRootHasHeaderRowOnly) {
    auto rendered = render_directory_index(root_, false);
    ASSERT_TRUE(rendered) << rendered.error().text;
    EXPECT_EQ(*rendered, page("Index of /", ""));
}

// Entries are created out of order so that sorting shows. Byte order puts "." (0x2E) before "B"
// (0x42) before "a" (0x61), and "a" before the longer "a.txt".
TEST_F(IndexPage, ListsSortedFilteredEscapedAndEncoded) {
    make_file("B", 0);
    make_dir("a");
    make_file("a.txt", 1048576);
    make_file(".env", 5);
    make_dir(".git");
    make_dir("my docs");
    make_file("my docs/caf\xC3\xA9 \xC3\xBC.txt", 1536);
    make_file("my docs/.hidden", 1);
    make_dir(".config");
    make_file(".config/k", 2560);
    make_dir(".config/sub");
    make_dir("x&y<z>\"q");
    make_file("x&y<z>\"q/&.txt", 1023);
    make_symlink("../a.txt", "my docs/link");
    make_symlink("../a", "my docs/up");

    struct Row {
        std::string directory; // relative to the root
        bool show_hidden;
        std::string expected;
    };
    // The directory named x&y<z>"q shows both escapings at once: its link has %26, %3C, %3E and
    // %22, its text &amp;, &lt;, &gt; and &quot;. The size 2560 is 2.5 KiB and shows as "2 KiB" by
    // ties to even.
    const std::vector<Row> rows = {
        {"", true,
         page("Index of /", dir_row("/.config/", ".config") + file_row("/.env", ".env", "5 bytes") +
                                dir_row("/.git/", ".git") + file_row("/B", "B", "0 bytes") + dir_row("/a/", "a") +
                                file_row("/a.txt", "a.txt", "1 MiB") + dir_row("/my%20docs/", "my docs") +
                                dir_row("/x%26y%3Cz%3E%22q/", "x&amp;y&lt;z&gt;&quot;q"))},
        {"", false,
         page("Index of /", file_row("/B?hidden=false", "B", "0 bytes") + dir_row("/a/?hidden=false", "a") +
                                file_row("/a.txt?hidden=false", "a.txt", "1 MiB") +
                                dir_row("/my%20docs/?hidden=false", "my docs") +
                                dir_row("/x%26y%3Cz%3E%22q/?hidden=false", "x&amp;y&lt;z&gt;&quot;q"))},
        // Symbolic links are listed as what they point to.
        {"my docs", true,
         page("Index of /my docs",
              parent_row("/") + file_row("/my%20docs/.hidden", ".hidden", "1 bytes") +
                  file_row("/my%20docs/caf%C3%A9%20%C3%BC.txt", "caf\xC3\xA9 \xC3\xBC.txt", "2 KiB") +
                  file_row("/my%20docs/link", "link", "1 MiB") + dir_row("/my%20docs/up/", "up"))},
        {"my docs/", false,
         page("Index of /my docs",
              parent_row("/?hidden=false") +
                  file_row("/my%20docs/caf%C3%A9%20%C3%BC.txt?hidden=false", "caf\xC3\xA9 \xC3\xBC.txt", "2 KiB") +
                  file_row("/my%20docs/link?hidden=false", "link", "1 MiB") +
                  dir_row("/my%20docs/up/?hidden=false", "up"))},
        // Only entries are filtered, not the directory itself.
        {".config", false,
         page("Index of /.config", parent_row("/?hidden=false") + file_row("/.config/k?hidden=false", "k", "2 KiB") +
                                       dir_row("/.config/sub/?hidden=false", "sub"))},
        {".config/sub", true, page("Index of /.config/sub", parent_row("/.config/"))},
        {"x&y<z>\"q", true,
         page("Index of /x&amp;y&lt;z&gt;&quot;q",
              parent_row("/") + file_row("/x%26y%3Cz%3E%22q/%26.txt", "&amp;.txt", "1023 bytes"))},
    };
    for (const Row& row : rows) {
        // An empty `directory` gives root_ + "/", so the first two rows list the root itself by a
        // path with a trailing slash.
        auto rendered = render_directory_index(root_ + "/" + row.directory, row.show_hidden);
        ASSERT_TRUE(rendered) << '"' << row.directory << "\" " << row.show_hidden << ": " << rendered.error().text;
        EXPECT_EQ(*rendered, row.expected) << '"' << row.directory << "\" " << row.show_hidden;
        // The page is built in one allocation of its exact length: a length
        // computed short would have grown it (and doubled it) on the way.
        EXPECT_EQ(rendered->capacity(), rendered->size()) << '"' << row.directory << "\" " << row.show_hidden;
    }
}

// One bad entry is enough to lose the page: "dangling" also holds a good file, yet gives an error
// and no partial listing. The row root_ + "x" shares the root's characters but not its last
// component, so a plain string prefix test would wrongly accept it.
TEST_F(IndexPage, FailuresEndThePage) {
    make_dir("dangling");
    make_file("dangling/fine.txt", 1);
    make_symlink("missing-target", "dangling/broken");
    make_dir("hidden-dangling");
    make_symlink("missing-target", "hidden-dangling/.broken");
    make_dir("bad-name");
    // 0xFF and 0xFE never occur in UTF-8. One stands in an entry's name and the other in the
    // directory's own name, as the two are separate ways to fail.
    make_file("bad-name/\xFF.txt", 1);
    make_dir("\xFE");
    make_file("file.txt", 1);
    make_dir("ok");

    struct Row {
        std::string directory; // absolute
        bool show_hidden;
        int os_error;      // the errno the error carries, 0 for none
        std::string error; // its text; the system's text of os_error when empty
    };
    // For a root "/tmp/r" this is "/tmp". For a root directly below "/" the cut leaves an empty
    // string, and the table then uses "/" instead.
    const std::string parent = root_.substr(0, root_.rfind('/'));
    // clang-format off
    const std::vector<Row> rows = {
        {root_ + "/dangling",        true,  ENOENT, ""},
        // Metadata is read before the name is filtered.
        {root_ + "/hidden-dangling", false, ENOENT, ""},
        {root_ + "/bad-name",        true,  0,      "Path is invalid Unicode"},
        {root_ + "/\xFE",            true,  0,      "Path is invalid Unicode"},
        {root_ + "/missing",         true,  ENOENT, ""},
        {root_ + "/file.txt",        true,  ENOTDIR, ""},
        // A NUL would cut the name short at "ok", which lists fine.
        {root_ + std::string("/ok\0x", 5), true, EINVAL, ""},
        {parent.empty() ? "/" : parent,    true, 0, "prefix not found"},
        {root_ + "x",                true,  0,      "prefix not found"},
        {root_ + "/..",              true,  0,      "prefix not found"},
        {root_ + "/dangling/../..",  true,  0,      "prefix not found"},
        {"dangling",                 true,  0,      "prefix not found"},
        {"",                         true,  0,      "prefix not found"},
    };
    // clang-format on
    for (const Row& row : rows) {
        auto rendered = render_directory_index(row.directory, row.show_hidden);
        ASSERT_FALSE(rendered) << '"' << row.directory << '"';
        // An empty expected text stands for the system's own wording of os_error, which differs
        // between platforms and so is not written into the table.
        EXPECT_EQ(rendered.error().text, row.error.empty() ? os::os_error_text(row.os_error) : row.error)
            << '"' << row.directory << '"';
        EXPECT_EQ(rendered.error().os_error, row.os_error) << '"' << row.directory << '"';
    }
}

// Checks that a lack of descriptors can be told from a directory that cannot be listed: EMFILE
// says the process has reached its limit.
TEST_F(IndexPage, OutOfDescriptorsCarriesTheErrno) {
    make_file("f", 1);
    // Declared outside the block so that it outlives `exhausted`, and started as a success so that
    // the later ASSERT_FALSE can pass only if the call really stored an error.
    std::expected<std::string, IndexError> rendered = std::string();
    {
        testing::DescriptorsExhausted exhausted;
        rendered = render_directory_index(root_, true);
    }
    // The checks wait until the block has ended, because reporting a failure may itself need a
    // descriptor.
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().os_error, EMFILE);
    EXPECT_EQ(rendered.error().text, os::os_error_text(EMFILE));
    EXPECT_TRUE(render_directory_index(root_, true)) << "the page again once descriptors are free";
}

// With "/" as the root, the links hold the whole absolute path. The expected links are made by
// joining plain strings, so the test is skipped when the path has characters beyond letters,
// digits, "/" and "-".
TEST_F(IndexPage, FileSystemRootAsRoot) {
    make_file("f", 3);
    for (char c : root_)
        if (c != '/' && c != '-' && !std::isalnum(static_cast<unsigned char>(c)))
            GTEST_SKIP() << "temporary directory name needs encoding: " << root_;
    const std::string here = root_;
    ASSERT_TRUE(os::change_working_directory("/"));
    auto rendered = render_directory_index(here, true);
    ASSERT_TRUE(rendered) << rendered.error().text;
    // For "/tmp/r" the parent link is "/tmp/". Directly below "/" the cut gives an empty string,
    // and the link is "/" alone, not "//".
    const std::string up = here.substr(0, here.rfind('/'));
    EXPECT_EQ(*rendered, page("Index of " + here,
                              parent_row(up.empty() ? "/" : up + "/") + file_row(here + "/f", "f", "3 bytes")));
}

// Each row goes through both index_link and append_index_link, which must agree. An error is
// turned into "error: " plus its text, so one expected column covers success and failure.
TEST(IndexLink, AbsoluteEncodedLinks) {
    struct Row {
        std::string_view relative;
        bool show_hidden;
        LinkTo target;
        std::string_view expected;
    };
    constexpr LinkTo F = LinkTo::File, D = LinkTo::Directory;
    // clang-format off
    static constexpr Row rows[] = {
        {"",                           true,  D, "/"},
        {"",                           false, D, "/?hidden=false"},
        {"",                           true,  F, "/"},
        {"my docs",                    true,  F, "/my%20docs"},
        {"my docs",                    true,  D, "/my%20docs/"},
        {"my docs",                    false, D, "/my%20docs/?hidden=false"},
        {"my docs/",                   true,  D, "/my%20docs/"},   // one slash, however written
        {"my docs/a.txt",              true,  F, "/my%20docs/a.txt"},
        {"my docs/a.txt",              false, F, "/my%20docs/a.txt?hidden=false"},
        {"a//b/./c",                   true,  F, "/a/b/c"},
        {"a//b/./c",                   true,  D, "/a/b/c/"},
        {".git/-._~Az09",              true,  F, "/.git/-._~Az09"},
        {"caf\xC3\xA9/&?=#%+",         true,  F, "/caf%C3%A9/%26%3F%3D%23%25%2B"},
        {"\xF0\x9F\x98\x80",           false, F, "/%F0%9F%98%80?hidden=false"},
        {"ok/\xFF",                    true,  D, "error: Path is invalid Unicode"},
        {"\xC3",                       false, F, "error: Path is invalid Unicode"},
    };
    // clang-format on
    for (const Row& row : rows) {
        const char* kind = row.target == D ? " directory" : " file";
        auto link = index_link(row.relative, row.show_hidden, row.target);
        EXPECT_EQ(link ? *link : "error: " + link.error(), row.expected) << '"' << row.relative << '"' << kind;

        // The leading "x" stands for text already in the buffer: the link must come after it, and
        // substr(1) takes it off before comparing.
        std::string out = "x";
        auto appended = append_index_link(out, row.relative, row.show_hidden, row.target);
        EXPECT_EQ(appended ? out.substr(1) : "error: " + appended.error(), row.expected)
            << '"' << row.relative << '"' << kind;
        // A row such as "ok/\xFF" has a good component before the bad one, so this also catches a
        // "/ok" left behind by a failed call.
        if (!appended) {
            EXPECT_EQ(out, "x") << '"' << row.relative << '"' << kind;
        }
    }
}

// The unit is chosen before rounding, so a value just under a limit keeps the smaller unit:
// 1048575 / 1024 is 1023.999, which rounds to 1024.0 and gives "1024 KiB", not "1 MiB". A half is
// kept only for GiB: 1572864 is 1.5 MiB and gives "2 MiB", while 1610612736 gives "1.5 GiB".
TEST(FormatSize, UnitsAndRounding) {
    struct Row {
        std::uint64_t n;
        std::string_view expected;
    };
    // clang-format off
    static constexpr Row rows[] = {
        {0,                    "0 bytes"},
        {1,                    "1 bytes"},
        {1023,                 "1023 bytes"},
        {1024,                 "1 KiB"},
        {1535,                 "2 KiB"},      // 1.499 keeps one decimal as 1.5 first
        {1536,                 "2 KiB"},      // 1.5, tie to even
        {2560,                 "2 KiB"},      // 2.5, tie to even
        {3584,                 "4 KiB"},      // 3.5, tie to even
        {1048575,              "1024 KiB"},
        {1048576,              "1 MiB"},
        {1572864,              "2 MiB"},
        {1073741823,           "1024 MiB"},
        {1073741824,           "1 GiB"},
        {1342177280,           "1.3 GiB"},    // 1.25: the decimal rounds half away from zero
        {1610612736,           "1.5 GiB"},
        {2147483648,           "2 GiB"},
        {4294967295,           "4 GiB"},
        {4294967296,           "4294967296"},
        {18446744073709551615u, "18446744073709551615"},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(format_size(row.n), row.expected) << row.n;
}

} // namespace
} // namespace brenvale::handler
