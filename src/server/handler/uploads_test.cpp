/*
 * Exercises uploads and deletions through a whole route table, from raw request text to raw
 * response. Each test prepares files in a temporary root, sends requests through the fixture, then
 * compares the answer, in places the console output, and what is left on disk. The directory is
 * checked as well as the target, since a leftover temporary file would only show there.
 */
#include "server/handler/uploads.hpp"

#include "http/response.hpp"
#include "server/handler/detail/testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvale::handler {
namespace {

using testing::Response;
using testing::TempRoot;

// GoogleTest builds a new fixture for each test, so files and routes do not carry over from one
// test to the next.
class UploadsTest : public ::testing::Test {
protected:
    // Captures both output streams around a single exchange. Standard output goes to `console`
    // when the caller asks for it; standard error is read only to end its capture, as GoogleTest
    // allows one capture per stream at a time.
    Response send(const std::string& request_text, std::string* console = nullptr) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        Response r = testing::round_trip(table_, request_text);
        std::string out = ::testing::internal::GetCapturedStdout();
        (void)::testing::internal::GetCapturedStderr();
        if (console)
            *console = out;
        return r;
    }
    static std::string post(const std::string& target, const std::string& body) {
        return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Every name in the root's directory `dir`, hidden ones included.
    std::vector<std::string> names(const std::string& dir = "") const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(root_.at(dir)))
            out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before tests compare
        // them.
        std::sort(out.begin(), out.end());
        return out;
    }

    TempRoot root_;
    RouteTable table_ = RouteTable::create();
};

TEST_F(UploadsTest, PostStoresTheBodyAndAnswersWithTheHeadOnly) {
    std::string console;
    Response r = send(post("/new.txt", "12345"), &console);
    // Comparing the raw text also proves that neither a body nor any further header follows.
    EXPECT_EQ(r.raw, "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n\r\n");
    EXPECT_EQ(console, "POST /new.txt 200 OK\n");
    EXPECT_EQ(root_.read("new.txt"), "12345");

    // Shorter than the old content on purpose: writing over the file in place without truncating
    // it would leave "ab345".
    send(post("/new.txt", "ab"));
    EXPECT_EQ(root_.read("new.txt"), "ab");

    // No Content-Length and no chunked framing means an empty body, which still replaces the file.
    send("POST /new.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(root_.read("new.txt"), "");
    EXPECT_EQ(names(), std::vector<std::string>{"new.txt"}); // no temporary file left

    // Longer than three upload chunks of 65536 bytes (196608), so the body cannot pass through the
    // sink in one piece.
    std::string big(200000, 'z');
    send(post("/big.bin", big));
    EXPECT_EQ(root_.read("big.bin"), big);
}

TEST_F(UploadsTest, TargetsThatCannotBeOpenedForWriting) {
    root_.mkdir("adir");
    struct Case {
        std::string target;
        std::string status_line;
        std::string console_start;
    };
    // The first target passes the probe, since ENOENT is allowed there, and fails when the
    // temporary file is created in the missing directory. The second is refused because a
    // directory cannot be opened for writing. The third fails while the path is mapped, before
    // anything is printed about opening.
    const Case cases[] = {
        {"/no/such/dir/f.txt", "HTTP/1.1 404 NOT FOUND",
         "Error opening " + root_.at("no/such/dir/f.txt") + ": No such file or directory\n"},
        {"/adir", "HTTP/1.1 404 NOT FOUND", "Error opening " + root_.at("adir") + ": Is a directory\n"},
        {"/../x", "HTTP/1.1 500 INTERNAL SERVER ERROR", ""},
    };
    for (const Case& c : cases) {
        std::string console;
        Response r = send(post(c.target, "data"), &console);
        EXPECT_EQ(r.status_line, c.status_line) << c.target;
        EXPECT_EQ(r.headers["Content-Type"], "text/html") << c.target;
        // Only the start is compared, as more output may follow the message.
        EXPECT_EQ(console.substr(0, c.console_start.size()), c.console_start) << c.target;
    }
    // Root may write to a file whatever its permission bits, so the refusal can only be seen as
    // another user.
    if (::geteuid() != 0) {
        root_.write("ro.txt", "keep");
        ::chmod(root_.at("ro.txt").c_str(), 0444);
        std::string console;
        Response r = send(post("/ro.txt", "new"), &console);
        EXPECT_EQ(r.status_line, "HTTP/1.1 403 FORBIDDEN");
        EXPECT_EQ(console.substr(0, 14), "Error opening ");
        // Renaming over a read-only file needs write access to the directory alone, so it is the
        // probe of the target that protects this content.
        EXPECT_EQ(root_.read("ro.txt"), "keep");
    }
}

TEST_F(UploadsTest, InterruptedUploadLeavesThePreviousContent) {
    root_.write("doc.txt", "previous content");
    // The client announces 5000 bytes and the stream ends after 1500.
    Response r = send("POST /doc.txt HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(1500, 'x'));
    EXPECT_EQ(r.status_line, "HTTP/1.1 500 INTERNAL SERVER ERROR");
    EXPECT_EQ(root_.read("doc.txt"), "previous content");
    // The listing includes hidden names, so this also shows that the temporary file was removed.
    EXPECT_EQ(names(), std::vector<std::string>{"doc.txt"});

    // Nor does a failed upload create a file that was not there.
    send("POST /fresh.txt HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_FALSE(root_.exists("fresh.txt"));
    EXPECT_EQ(names(), std::vector<std::string>{"doc.txt"});
}

TEST_F(UploadsTest, ReplacingKeepsPermissionsAndSymbolicLinks) {
    root_.write("mode.txt", "old");
    ::chmod(root_.at("mode.txt").c_str(), 0640);
    // mkostemp creates its file with mode 0600, so finding 0640 afterwards shows that the old bits
    // were copied to the replacement.
    send(post("/mode.txt", "new"));
    struct stat st;
    ASSERT_EQ(::stat(root_.at("mode.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(root_.read("mode.txt"), "new");

    root_.write("real/target.txt", "old");
    std::filesystem::create_symlink("real/target.txt", root_.at("link.txt"));
    send(post("/link.txt", "through the link"));
    // A rename onto the link's own name would have replaced the link with a plain file.
    EXPECT_TRUE(std::filesystem::is_symlink(root_.at("link.txt")));
    EXPECT_EQ(root_.read("real/target.txt"), "through the link");
}

TEST_F(UploadsTest, DeleteRemovesFilesOnly) {
    root_.write("gone.txt", "x");
    root_.mkdir("keepdir");
    root_.write("page.html", "page");
    struct Case {
        std::string target;
        std::string status_line;
    };
    // The order matters, as all cases share one root: the second request for "/gone.txt" finds the
    // file already deleted by the first.
    const Case cases[] = {
        {"/gone.txt", "HTTP/1.1 200 OK"},
        {"/gone.txt", "HTTP/1.1 404 NOT FOUND"},
        {"/missing.txt", "HTTP/1.1 404 NOT FOUND"},
        {"/keepdir", "HTTP/1.1 404 NOT FOUND"},
        {"/page", "HTTP/1.1 200 OK"},
        {"/../etc", "HTTP/1.1 500 INTERNAL SERVER ERROR"},
    };
    for (const Case& c : cases) {
        std::string console;
        Response r = send("DELETE " + c.target + " HTTP/1.1\r\n\r\n", &console);
        EXPECT_EQ(r.status_line, c.status_line) << c.target;
        if (r.status_line == "HTTP/1.1 200 OK") {
            EXPECT_EQ(r.raw, "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n\r\n") << c.target;
        } else {
            EXPECT_EQ(r.headers["Content-Type"], "text/html") << c.target;
        }
    }
    EXPECT_FALSE(root_.exists("gone.txt"));
    EXPECT_FALSE(root_.exists("page.html")); // "/page" fell back to page.html
    EXPECT_TRUE(root_.exists("keepdir"));

    // The fallback applies to uploads too: "/other" replaces the existing other.html and does not
    // create a file named "other".
    root_.write("other.html", "old");
    send(post("/other", "new"));
    EXPECT_EQ(root_.read("other.html"), "new");
    EXPECT_FALSE(root_.exists("other"));

    // No handler takes PUT, so the table itself answers 403.
    EXPECT_EQ(send("PUT /x HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 403 FORBIDDEN");
}

} // namespace
} // namespace brenvale::handler
