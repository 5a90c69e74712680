/*
 * Checks POST and DELETE end to end: request text goes through the file server's route table, and
 * the answer, the log output and the directory left on disk are compared with what is expected.
 * Apart from the test of the name patterns, the tests are parameterized on Store, so each runs
 * once for either way of holding an unfinished body. Single requests mostly go through send(),
 * while the tests that need an upload held half way serve a loopback socket on a thread.
 * Googletest allows one capture of a stream at a time, so a test that captures output itself must
 * end that capture before it calls send().
 */
#include "handler/uploads.hpp"

#include "handler/file_server.hpp"
#include "http/response.hpp"
#include "testing/body.hpp"
#include "testing/exchange.hpp"
#include "testing/loopback.hpp"
#include "testing/parse.hpp"
#include "testing/temp_root.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brenvale::handler {
namespace {

using testing::Response;
using testing::TempRoot;

// Where a body is written until it is complete: an unnamed file, or the
// named temporary file of a file system that refuses unnamed files (forced
// through the test hook).
enum class Store { Unnamed, Named };

// The parameter picks the way an unfinished body is stored. The expectations are mostly the same
// for both ways, so a test body that looks at GetParam() marks a place where clients or the
// directory could see a difference.
class UploadsTest : public ::testing::TestWithParam<Store> {
protected:
    // The hook belongs to no object, so its setting outlives the fixture; without the reset in
    // TearDown the next test in the process would inherit it. It has to reach the serving threads
    // of the loopback tests as well.
    void SetUp() override { refuse_unnamed_upload_files_for_testing(GetParam() == Store::Named); }
    void TearDown() override { refuse_unnamed_upload_files_for_testing(false); }

    // Runs one request against table_ and returns the parsed answer. `console` and `errors`
    // receive what was written to standard output and standard error meanwhile; either may be null
    // when the test does not care.
    Response send(const std::string& request_text, std::string* console = nullptr, std::string* errors = nullptr) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        Response r = testing::round_trip(table_, request_text);
        // Both captures are ended whether or not the caller wants the text, because a capture left
        // open would make the next call to send() fail.
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        if (console)
            *console = out;
        if (errors)
            *errors = err;
        return r;
    }
    // Builds a POST whose Content-Length is the exact size of `body`: post("/new.txt", "12345")
    // announces 5. Tests of wrong or missing framing write their request by hand instead.
    static std::string post(const std::string& target, const std::string& body) {
        return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Every name in the root's directory `dir`, hidden ones included.
    std::vector<std::string> names(const std::string& dir = "") const {
        // A directory iterator gives names in no particular order and skips only "." and "..".
        // Sorting makes two listings comparable with ==, and std::set_difference in the test of a
        // running upload depends on it.
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(root_.at(dir)))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempRoot root_;
    // Built with default settings, so there is no upload size limit here; the test of the limit
    // makes a table of its own.
    RouteTable table_ = file_server_table();
};

TEST_P(UploadsTest, PostStoresTheBodyAndAnswersWithTheHeadOnly) {
    std::string console;
    Response r = send(post("/new.txt", "12345"), &console);
    // The answer has no length, so the connection ends after it, announced.
    EXPECT_EQ(r.raw, "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(console, "POST /new.txt 200 OK\n");
    EXPECT_EQ(root_.read("new.txt"), "12345");

    // The second body is shorter than the first on purpose. Writing over the old file in place
    // without cutting it would leave "ab345".
    send(post("/new.txt", "ab"));
    EXPECT_EQ(root_.read("new.txt"), "ab");

    // A request with neither Content-Length nor Transfer-Encoding has an empty body, so this
    // stores an empty file and does not wait for more input.
    send("POST /new.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(root_.read("new.txt"), "");
    EXPECT_EQ(names(), std::vector<std::string>{"new.txt"}); // no temporary file left

    // A lost or repeated piece of a body this long would show as a different length.
    std::string big(200000, 'z');
    send(post("/big.bin", big));
    EXPECT_EQ(root_.read("big.bin"), big);
}

TEST_P(UploadsTest, TargetsThatCannotBeOpenedForWriting) {
    root_.mkdir("adir");
    struct Case {
        std::string target;
        std::string status_line;
        std::string console_start;
    };
    // The path "/../x" climbs above the root and is refused as 500, not as a missing file. Its
    // expected console text is empty, which makes the prefix comparison below hold for whatever is
    // printed.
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
        // Only the beginning is compared, since more output may follow the error message. With an
        // empty console_start both sides are empty strings.
        EXPECT_EQ(console.substr(0, c.console_start.size()), c.console_start) << c.target;
    }
    // The superuser is not bound by permission bits, so for root the 0444 file would be writable
    // and the expected 403 would not come.
    if (::geteuid() != 0) {
        root_.write("ro.txt", "keep");
        ::chmod(root_.at("ro.txt").c_str(), 0444);
        std::string console;
        // Replacing a file by rename needs write permission on its directory, not on the file
        // itself. The 403 therefore shows that the upload looks at the target's own permissions
        // before it replaces anything.
        Response r = send(post("/ro.txt", "new"), &console);
        EXPECT_EQ(r.status_line, "HTTP/1.1 403 FORBIDDEN");
        // The number 14 is the length of "Error opening " with its trailing space; the path and
        // reason after it are left unchecked.
        EXPECT_EQ(console.substr(0, 14), "Error opening ");
        EXPECT_EQ(root_.read("ro.txt"), "keep");
    }
}

TEST_P(UploadsTest, InterruptedUploadLeavesThePreviousContent) {
    root_.write("doc.txt", "previous content");
    // The client announces 5000 bytes and the stream ends after 1500.
    Response r = send("POST /doc.txt HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(1500, 'x'));
    // With 3500 of the announced 5000 bytes missing, the end of the stream counts as a failure and
    // not as the end of a shorter body.
    EXPECT_EQ(r.status_line, "HTTP/1.1 500 INTERNAL SERVER ERROR");
    EXPECT_EQ(root_.read("doc.txt"), "previous content");
    EXPECT_EQ(names(), std::vector<std::string>{"doc.txt"});

    // Nor does a failed upload create a file that was not there.
    send("POST /fresh.txt HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_FALSE(root_.exists("fresh.txt"));
    EXPECT_EQ(names(), std::vector<std::string>{"doc.txt"});
}

// Bodies framed every way a client may frame them: what is stored, and what
// a framing that fails leaves behind.
TEST_P(UploadsTest, BodiesAreStoredAsTheirFramingDelimitsThem) {
    const std::string previous = "previous content";
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string failed = "HTTP/1.1 500 INTERNAL SERVER ERROR";
    const std::string chunked = "POST /doc.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string request;
        std::string status_line;
        std::string stored; // the content of doc.txt afterwards
        // The connection must close: the rest of its stream is not known to
        // start a request. (A 200 to an upload announces no length, so its
        // connection closes anyway.)
        bool must_close;
        std::string error; // on standard error
    };
    // Chunk sizes are hexadecimal: "10000" announces 65536 bytes, and the chunk of 1 after it
    // makes 65537 stored. The extension ";x=y" and the trailer "T: 1" are read past and not
    // stored. "Content-Length: 3, 3" repeats one value and counts as 3, while the two fields with
    // 3 and 4 contradict each other and are refused. A header line that starts with a space is
    // refused too, so the length on it is not used.
    const Case cases[] = {
        {chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", ok, "hello world", false, ""},
        {"POST /doc.txt HTTP/1.1\r\ntransfer-encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n", ok, "abc",
         false, ""},
        {chunked + "0\r\n\r\n", ok, "", false, ""},
        {chunked + "10000\r\n" + std::string(65536, 'q') + "\r\n1\r\nr\r\n0\r\n\r\n", ok, std::string(65536, 'q') + "r",
         false, ""},
        {"POST /doc.txt HTTP/1.1\r\ncontent-length: 5\r\n\r\n12345", ok, "12345", false, ""},
        {"POST /doc.txt HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nxyz", ok, "xyz", false, ""},
        {"POST /doc.txt HTTP/1.1\r\n\r\n", ok, "", false, ""},
        {"POST /doc.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         "HTTP/1.1 400 BAD REQUEST", previous, true, ""},
        {chunked + "5\r\nhel", failed, previous, true, "ERROR: chunked body ended early\n"},
        {chunked + "5\r\nhello\r\n", failed, previous, true, "ERROR: chunked body ended early\n"},
        {chunked + "zz\r\nhello\r\n0\r\n\r\n", failed, previous, true, "ERROR: malformed chunk size line\n"},
        {chunked + "5\r\nhelloXX0\r\n\r\n", failed, previous, true, "ERROR: chunk data not followed by CRLF\n"},
        {"POST /doc.txt HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", "HTTP/1.1 501 NOT IMPLEMENTED", previous, true,
         ""},
        {"POST /doc.txt HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 BAD REQUEST",
         previous, true, ""},
        {"POST /doc.txt HTTP/1.1\r\nContent-Length: abc\r\n\r\nabc", "HTTP/1.1 400 BAD REQUEST", previous, true, ""},
        {"POST /doc.txt HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcd", "HTTP/1.1 400 BAD REQUEST",
         previous, true, ""},
        {"POST /doc.txt HTTP/1.1\r\nHost: h\r\n Content-Length: 3\r\n\r\nabc", "HTTP/1.1 400 BAD REQUEST", previous,
         true, ""},
    };
    for (const Case& c : cases) {
        // One request carries more than 65536 bytes of body; 80 characters are enough to tell the
        // cases apart in a failure message.
        const std::string shown = c.request.substr(0, 80);
        // Written again for each case, because a case that succeeds replaces it and the failing
        // ones are judged by finding this text untouched.
        root_.write("doc.txt", previous);
        std::string errors;
        Response r = send(c.request, nullptr, &errors);
        EXPECT_EQ(r.status_line, c.status_line) << shown;
        EXPECT_EQ(root_.read("doc.txt"), c.stored) << shown;
        EXPECT_EQ(names(), std::vector<std::string>{"doc.txt"}) << shown; // no temporary file left
        // A false must_close makes no demand here; it does not claim that the connection stays
        // open. The test of the size limit below compares the flag both ways.
        if (c.must_close) {
            EXPECT_TRUE(r.close_connection) << shown;
        }
        // Compared whole, so a case with an empty `error` also requires that nothing at all
        // reached standard error.
        EXPECT_EQ(errors, c.error) << shown;
    }

    // Nor does a failed chunked upload create a file that was not there.
    send(chunked.substr(0, 5) + "/fresh.txt" + chunked.substr(13) + "5\r\nab");
    // The request just sent is `chunked` with another path: its first 5 characters are "POST ",
    // the 8 of "/doc.txt" are dropped, and the rest goes on from position 13. Its chunk announces
    // 5 bytes and the stream ends after 2.
    EXPECT_FALSE(root_.exists("fresh.txt"));
}

// With a limit of 10 bytes: a longer announced body is refused before it is
// read, a chunked one when it passes the limit; neither replaces anything.
TEST_P(UploadsTest, BodiesPastTheUploadSizeLimitAreRefusedWith413) {
    const RouteTable limited = file_server_table({.max_upload_size = 10});
    const std::string previous = "previous content";
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string too_large = "HTTP/1.1 413 PAYLOAD TOO LARGE";
    const std::string chunked = "POST /doc.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string request;
        std::string status_line;
        std::string stored; // the content of doc.txt afterwards
        bool must_close;
    };
    // The limit is inclusive: 10 bytes are stored and 11 are refused. For chunked bodies the sum
    // counts, so 5 + 5 passes, 5 + 6 does not, and neither does a single chunk of "b", which is
    // 11. 18446744073709551615 is the largest 64-bit value, where any addition would wrap round to
    // a small number. A refused body that has arrived whole can be drained and the connection
    // kept, which is why the third case does not close.
    const Case cases[] = {
        {post("/doc.txt", "123456789"), ok, "123456789", true},
        {post("/doc.txt", "1234567890"), ok, "1234567890", true},
        {post("/doc.txt", "12345678901"), too_large, previous, false}, // 11 bytes, drained
        {"POST /doc.txt HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", too_large, previous, true},
        {"POST /doc.txt HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n", too_large, previous, true},
        {chunked + "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", ok, "helloworld", true},
        {chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", too_large, previous, true},
        {chunked + "b\r\nhello world\r\n0\r\n\r\n", too_large, previous, true},
    };
    for (const Case& c : cases) {
        const std::string shown = c.request.substr(0, 80);
        root_.write("doc.txt", previous);
        std::string console;
        ::testing::internal::CaptureStdout();
        // send() always uses table_, which has no limit, so the request goes to `limited` directly
        // and standard output is captured by hand.
        Response r = testing::round_trip(limited, c.request);
        console = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.status_line, c.status_line) << shown;
        EXPECT_EQ(root_.read("doc.txt"), c.stored) << shown;
        EXPECT_EQ(names(), std::vector<std::string>{"doc.txt"}) << shown; // no temporary file left
        // The cases that succeed did not ask for a 100, and the one that did is too long. An
        // invitation would make that client send a body which is refused anyway.
        EXPECT_EQ(r.raw.find("100 Continue"), std::string::npos) << shown;
        // The successful uploads close because their answer has no length, the refused ones
        // because unread body bytes could be taken for the next request.
        EXPECT_EQ(r.close_connection, c.must_close) << shown;
        if (c.status_line == too_large) {
            EXPECT_EQ(r.body, http::error_page_for(413)) << shown;
            EXPECT_EQ(console, "POST /doc.txt 413 PAYLOAD TOO LARGE\n") << shown;
        }
    }
    // Nor does a refused upload create a file that was not there.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(testing::round_trip(limited, post("/fresh.txt", "12345678901")).status_line, too_large);
    EXPECT_EQ(testing::round_trip(limited, "POST /fresh.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           "b\r\nhello world\r\n0\r\n\r\n")
                  .status_line,
              too_large);
    (void)::testing::internal::GetCapturedStdout();
    // Checked once for both refusals above: the one by announced length, made before anything is
    // opened, and the one that comes while chunks are being read.
    EXPECT_FALSE(root_.exists("fresh.txt"));
    // Without a limit the same bodies are stored.
    EXPECT_EQ(send(post("/doc.txt", "12345678901")).status_line, ok);
    // This goes through send() and so through table_. It has to come after the capture above has
    // ended, since send() starts its own.
    EXPECT_EQ(root_.read("doc.txt"), "12345678901");
}

// RFC 9110 10.1.1: the 100 goes out only when the body is about to be read,
// and a client left waiting for it is not drained but disconnected.
TEST_P(UploadsTest, ContinueIsSentOnlyToAnUploadAboutToReadItsBody) {
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    root_.write("ro.txt", "keep");
    ::chmod(root_.at("ro.txt").c_str(), 0444);
    // As root the read-only file could be written, so the 403 case at the end is run only for
    // other users and is kept out of the table.
    const bool permissions_apply = ::geteuid() != 0;
    struct Case {
        std::string request;
        bool invited;           // the answer starts with the 100
        std::string final_line; // the final answer's status line
        std::string stored;     // a.txt afterwards; "-" when absent
        bool awaits;            // the client is left waiting for a 100
    };
    const std::string expect = "Expect: 100-continue\r\n";
    const std::string ok = "HTTP/1.1 200 OK";
    // The 100 needs an HTTP/1.1 client, a body that is not empty and a target that can be written:
    // the HTTP/1.0 request is served without it, and so is the one with length 0. The 404 and 500
    // cases send headers only, as a client still waiting for its 100 would. Draining them would
    // wait for a body that does not come.
    const Case cases[] = {
        {"POST /a.txt HTTP/1.1\r\n" + expect + "Content-Length: 5\r\n\r\nhello", true, ok, "hello", false},
        {"POST /a.txt HTTP/1.1\r\n" + expect + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, ok,
         "hello", false},
        {"POST /a.txt HTTP/1.0\r\n" + expect + "Content-Length: 5\r\n\r\nhello", false, "HTTP/1.0 200 OK", "hello",
         false},
        {"POST /a.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false, ok, "hello", false},
        {"POST /a.txt HTTP/1.1\r\n" + expect + "Content-Length: 0\r\n\r\n", false, ok, "", false},
        {"POST /no/dir/a.txt HTTP/1.1\r\n" + expect + "Content-Length: 5\r\n\r\n", false, "HTTP/1.1 404 NOT FOUND", "-",
         true},
        {"POST /../a.txt HTTP/1.1\r\n" + expect + "Content-Length: 5\r\n\r\n", false,
         "HTTP/1.1 500 INTERNAL SERVER ERROR", "-", true},
        {"POST /a.txt HTTP/1.1\r\n" + expect + "Transfer-Encoding: gzip\r\n\r\n", false, "HTTP/1.1 501 NOT IMPLEMENTED",
         "-", false},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // Each case must start without a.txt, or a file stored by an earlier one would hide a
        // wrong result. The error_code overload does not throw, and a file that is already absent
        // is no error.
        std::filesystem::remove(root_.at("a.txt"), ec);
        Response r = send(c.request);
        const bool invited = r.raw.starts_with(kContinue);
        EXPECT_EQ(invited, c.invited) << c.request;
        // An invited client gets two answers in one stream. The interim one, which is kContinue
        // exactly, is cut off first so that the status line compared is the final one.
        Response final_answer = testing::split_response(invited ? r.raw.substr(kContinue.size()) : r.raw);
        EXPECT_EQ(final_answer.status_line, c.final_line) << c.request;
        EXPECT_EQ(root_.exists("a.txt") ? root_.read("a.txt") : "-", c.stored) << c.request;
        EXPECT_EQ(r.awaits_continue, c.awaits) << c.request;
    }
    if (permissions_apply) {
        Response r = send("POST /ro.txt HTTP/1.1\r\n" + expect + "Content-Length: 3\r\n\r\n");
        EXPECT_EQ(r.status_line, "HTTP/1.1 403 FORBIDDEN");
        EXPECT_TRUE(r.awaits_continue);
        EXPECT_EQ(root_.read("ro.txt"), "keep");
    }
}

TEST_P(UploadsTest, ReplacingKeepsPermissionsAndSymbolicLinks) {
    root_.write("mode.txt", "old");
    ::chmod(root_.at("mode.txt").c_str(), 0640);
    send(post("/mode.txt", "new"));
    struct stat st;
    ASSERT_EQ(::stat(root_.at("mode.txt").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
    // sticky. The rename puts a new file in place of the old, so 0640 survives only because the
    // upload carries it over.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(root_.read("mode.txt"), "new");

    root_.write("real/target.txt", "old");
    std::filesystem::create_symlink("real/target.txt", root_.at("link.txt"));
    send(post("/link.txt", "through the link"));
    // A rename onto the link's own name would have replaced the link by a plain file and left
    // real/target.txt with "old".
    EXPECT_TRUE(std::filesystem::is_symlink(root_.at("link.txt")));
    EXPECT_EQ(root_.read("real/target.txt"), "through the link");
}

TEST_P(UploadsTest, DeleteRemovesFilesOnly) {
    root_.write("gone.txt", "x");
    root_.mkdir("keepdir");
    root_.write("page.html", "page");
    struct Case {
        std::string target;
        std::string status_line;
    };
    // The order matters: the second request for "/gone.txt" is a 404 because the first one removed
    // the file. A directory answers 404 like a missing file and stays where it is.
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
            EXPECT_EQ(r.raw, "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n") << c.target;
        } else {
            EXPECT_EQ(r.headers["Content-Type"], "text/html") << c.target;
        }
    }
    EXPECT_FALSE(root_.exists("gone.txt"));
    EXPECT_FALSE(root_.exists("page.html")); // "/page" fell back to page.html
    EXPECT_TRUE(root_.exists("keepdir"));

    root_.write("other.html", "old");
    // An upload falls back to the ".html" sibling as well, so "/other" replaces other.html and
    // does not create a second file that would then be found first.
    send(post("/other", "new"));
    EXPECT_EQ(root_.read("other.html"), "new");
    EXPECT_FALSE(root_.exists("other"));

    EXPECT_EQ(send("PUT /x HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 403 FORBIDDEN");
}

// These functions look only at the text of a name, so the test needs no fixture and runs once, not
// once per Store.
TEST(UploadTempNameTest, MatchesExactlyTheNamesUploadsGive) {
    struct Case {
        std::string_view name;
        bool temporary;
    };
    // The suffix at the end decides, and what stands between the leading dot and that suffix is
    // the target's name. In "..txt.upload-ABCDEF" this is ".txt", and in
    // ".x.upload-abc123.upload-abc123" it is "x.upload-abc123". In "..upload-Ab3xYz" nothing is
    // left between them, and the second dot keeps it from matching the short form.
    const Case cases[] = {
        {".a.txt.upload-Ab3xYz", true},
        {".a.upload-000000", true},
        {".upload-zzzzzz", true},      // the form without the target's name
        {"..txt.upload-ABCDEF", true}, // a target named ".txt"
        {".x.upload-abc123.upload-abc123", true},
        {"a.txt.upload-Ab3xYz", false}, // no leading dot
        {"..upload-Ab3xYz", false},     // empty target name
        {".a.upload-Ab3xY", false},     // five characters
        {".a.upload-Ab3xYz1", false},   // seven characters
        {".a.upload-Ab3_Yz", false},
        {".a.upload-Ab3x\xc3\xa9", false}, // six bytes, not six letters
        {".a.Upload-Ab3xYz", false},
        {".a.upload_Ab3xYz", false},
        {".a.uploads-Ab3xYz", false},
        {".upload-zzzzz", false},
        {"upload-zzzzzz", false},
        {".a.upload-", false},
        {".", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_upload_temp_name(c.name), c.temporary) << c.name;

    struct PathCase {
        std::string_view path;
        bool temporary;
    };
    // One trailing "/" is dropped before the last component is taken. With two, a "/" remains, the
    // last component is empty and the path does not match; with "/x" behind it, the last component
    // is "x".
    const PathCase paths[] = {
        {"/srv/.a.txt.upload-Ab3xYz", true},
        {"/srv/.a.txt.upload-Ab3xYz/", true},
        {".a.txt.upload-Ab3xYz", true},
        {"/srv/.a.txt.upload-Ab3xYz/x", false},
        {"/srv/.a.txt.upload-Ab3xYz//", false},
        {"/srv/a.txt", false},
        {"/", false},
    };
    for (const PathCase& c : paths)
        EXPECT_EQ(names_upload_temp_file(c.path), c.temporary) << c.path;
}

// Whatever temporary name an upload uses is one that is never served: no
// client request reaches it, and index pages leave it out.
TEST_P(UploadsTest, TemporaryUploadNamesAreNotThereForClients) {
    root_.write("page.html", "page");
    const std::vector<std::string> leftovers = {".a.txt.upload-Ab3xYz", ".upload-zzzzzz", ".page.upload-000000"};
    for (const std::string& name : leftovers)
        root_.write(name, "partial upload");
    // An ordinary hidden file, one character short of the pattern. It is served and listed below,
    // which shows that the leftovers are hidden by the form of their name and not by their leading
    // dot.
    root_.write(".page.upload-00000", "not temporary: five characters");
    const std::string not_found = "HTTP/1.1 404 NOT FOUND";
    for (const std::string& name : leftovers) {
        struct Case {
            std::string request;
            std::string status_line;
        };
        // The query, the trailing slash and "/./" are different spellings of the same name; the
        // check has to see the path after these are resolved. The POST must not replace the
        // leftover and the DELETE must not remove it.
        const Case cases[] = {
            {"GET /" + name + " HTTP/1.1\r\n\r\n", not_found},
            {"GET /" + name + "?hidden=no HTTP/1.1\r\nRange: bytes=0-3\r\n\r\n", not_found},
            {"HEAD /" + name + " HTTP/1.1\r\n\r\n", not_found},
            {"GET /" + name + "/ HTTP/1.1\r\n\r\n", not_found},
            {"GET /./" + name + " HTTP/1.1\r\n\r\n", not_found},
            {"DELETE /" + name + " HTTP/1.1\r\n\r\n", not_found},
            {post("/" + name, "replaced"), not_found},
        };
        for (const Case& c : cases) {
            Response r = send(c.request);
            EXPECT_EQ(r.status_line, c.status_line) << c.request;
            EXPECT_EQ(r.body.find("partial upload"), std::string::npos) << c.request;
        }
        EXPECT_EQ(root_.read(name), "partial upload") << name;
    }
    // A sibling with ".html" that exists is served for a temporary name as
    // for any missing name.
    root_.write(".page.upload-000000.html", "fallback");
    // The sibling is created only after the loop above. Had it been there earlier, requests for
    // ".page.upload-000000" would have found it and not answered 404.
    EXPECT_EQ(send("GET /.page.upload-000000 HTTP/1.1\r\n\r\n").body, "fallback");

    for (std::string_view query : {"", "?hidden=no"}) {
        Response index = send("GET /" + std::string(query) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(index.status_line, "HTTP/1.1 200 OK") << query;
        // The name is searched together with the ">" and "<" around it, so that only a whole entry
        // counts. The bare text ".page.upload-000000" would also be found in the entry of
        // ".page.upload-000000.html", which is rightly listed.
        for (const std::string& name : leftovers)
            EXPECT_EQ(index.body.find(">" + name + "<"), std::string::npos) << name;
        EXPECT_NE(index.body.find(">.page.upload-00000<"), std::string::npos);
        EXPECT_NE(index.body.find(">page.html<"), std::string::npos);
    }
    EXPECT_EQ(send("GET /.page.upload-00000 HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 200 OK");
}

// An upload over a real connection, held half way: the directory shows no new
// name (an unnamed file) or only a temporary one (a named file), which no
// request can read, replace or remove; the target keeps its previous content.
TEST_P(UploadsTest, UploadInProgressIsNotThereForClients) {
    root_.write("doc.txt", "previous content");
    const std::vector<std::string> before = names();
    auto [client, server] = testing::loopback_pair();
    std::expected<void, std::string> result;
    // `result` is declared before the thread and so outlives it. The lambda is mutable because it
    // moves the socket it owns into the request's stream.
    std::jthread serving([&, fd = std::move(server)]() mutable {
        auto request = testing::parse_request(http::BufferedStream(http::HttpStream::tcp(std::move(fd))));
        if (request)
            result = testing::serve_request([this](http::Request& r) { return table_.dispatch(r); }, *request);
        else
            result = std::unexpected(request.error());
    });
    // Should a check below stop the test, the handler must not wait for the
    // rest of the body forever.
    struct EndOnExit {
        int fd;
        // Destroyed before `serving`, because it is declared after it: the shutdown ends the
        // handler's read first, and the jthread's destructor can then join. In the other order a
        // failed ASSERT would hang in that join.
        ~EndOnExit() { ::shutdown(fd, SHUT_RDWR); }
    } end_client{client.get()};
    const std::string body(300000, 'n');
    testing::send_all(client.get(), "POST /doc.txt HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n");
    // The 100 goes out once the file that takes the body exists.
    std::string answer(25, '\0');
    // MSG_WAITALL blocks until all 25 bytes of the interim answer are there, and the buffer size
    // keeps the call from taking any of the final answer.
    ASSERT_EQ(::recv(client.get(), answer.data(), answer.size(), MSG_WAITALL), 25);
    ASSERT_EQ(answer, "HTTP/1.1 100 Continue\r\n\r\n");
    // A third of the body is sent. The handler now waits for the other 200000 bytes, so the checks
    // below run while the upload is certainly unfinished.
    testing::send_all(client.get(), body.substr(0, 100000));

    std::vector<std::string> during = names();
    std::vector<std::string> added;
    std::set_difference(during.begin(), during.end(), before.begin(), before.end(), std::back_inserter(added));
    // With the hook off, the file system decides whether an unnamed file is possible, so this
    // branch needs a test root on one that supports O_TMPFILE.
    if (GetParam() == Store::Unnamed) {
        EXPECT_EQ(added, std::vector<std::string>{});
    } else {
        // An ASSERT and not an EXPECT, since the lines below read added[0], which does not exist
        // when the list is empty.
        ASSERT_EQ(added.size(), 1u);
        EXPECT_TRUE(is_upload_temp_name(added[0])) << added[0];
        EXPECT_TRUE(added[0].starts_with(".doc.txt.upload-")) << added[0];
    }
    // For unnamed files `added` is empty and this loop does nothing; the checks of the index page
    // and of doc.txt after it apply to both ways.
    for (const std::string& name : added) {
        for (std::string_view method : {"GET", "HEAD", "DELETE"})
            EXPECT_EQ(send(std::string(method) + " /" + name + " HTTP/1.1\r\n\r\n").status_line,
                      "HTTP/1.1 404 NOT FOUND")
                << method << " " << name;
        EXPECT_EQ(send(post("/" + name, "x")).status_line, "HTTP/1.1 404 NOT FOUND") << name;
        EXPECT_TRUE(root_.exists(name)) << name;
    }
    Response index = send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(index.body.find("upload-"), std::string::npos) << index.body;
    EXPECT_EQ(send("GET /doc.txt HTTP/1.1\r\n\r\n").body, "previous content");

    testing::send_all(client.get(), body.substr(100000));
    // The serving thread writes `result`, and only the join makes it right to read it here. It
    // also ensures that the rename is done before the file is compared.
    serving.join();
    // The message is evaluated only when the check fails, which matters because error() may not be
    // called on a result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(root_.read("doc.txt"), body);
    EXPECT_EQ(names(), before);
}

// POST and DELETE honour If-Match, If-None-Match and If-Unmodified-Since; a
// write whose precondition fails answers 412, reads no body and changes
// nothing.
TEST_P(UploadsTest, ConditionalWritesChangeNothingWhenTheyFail) {
    // The tag is the size and the modification time in nanoseconds, both in hexadecimal: 3 bytes,
    // and 1700000000 seconds as 1700000000000000000, which is 17979cfe362a0000. Changing the text
    // "old" or the time set below means changing this constant too.
    const std::string tag = "\"3-17979cfe362a0000\""; // "old" at the time below
    const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
    // One second before the file's time, the nearest date that must fail; `date` itself is equal
    // to the file's time and must pass.
    const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    struct Case {
        std::string method;
        std::string headers;
        bool exists;        // f.txt holds "old" before the request
        std::uint16_t status;
        std::string after;  // f.txt afterwards; "-": absent
    };
    // If-Match needs a strong match, so the W/ form of the right tag fails. An absent file fails
    // If-Match for a POST with 412, but a DELETE answers 404 first. If-Unmodified-Since is ignored
    // when there is no file to compare or the date cannot be read ("someday"), and
    // If-Modified-Since has no effect on a POST.
    const Case cases[] = {
        {"POST",   "If-Match: " + tag,                  true,  200, "new"},
        {"POST",   "If-Match: \"3-0\", " + tag,         true,  200, "new"},
        {"POST",   "If-Match: \"3-0\"",                 true,  412, "old"},
        {"POST",   "If-Match: W/" + tag,                true,  412, "old"},
        {"POST",   "If-Match: " + tag,                  false, 412, "-"},
        {"POST",   "If-Match: *",                       true,  200, "new"},
        {"POST",   "If-Match: *",                       false, 412, "-"},
        {"POST",   "If-None-Match: *",                  false, 200, "new"},
        {"POST",   "If-None-Match: *",                  true,  412, "old"},
        {"POST",   "If-None-Match: " + tag,             true,  412, "old"},
        {"POST",   "If-None-Match: \"3-0\"",            true,  200, "new"},
        {"POST",   "If-Unmodified-Since: " + date,      true,  200, "new"},
        {"POST",   "If-Unmodified-Since: " + before,    true,  412, "old"},
        {"POST",   "If-Unmodified-Since: " + before,    false, 200, "new"},
        {"POST",   "If-Unmodified-Since: someday",      true,  200, "new"},
        {"POST",   "If-Modified-Since: " + date,        true,  200, "new"},
        {"DELETE", "If-Match: " + tag,                  true,  200, "-"},
        {"DELETE", "If-Match: \"3-0\"",                 true,  412, "old"},
        {"DELETE", "If-Match: *",                       true,  200, "-"},
        {"DELETE", "If-Match: " + tag,                  false, 404, "-"},
        {"DELETE", "If-None-Match: *",                  true,  412, "old"},
        {"DELETE", "If-None-Match: \"3-0\"",            true,  200, "-"},
        {"DELETE", "If-Unmodified-Since: " + before,    true,  412, "old"},
        {"DELETE", "If-Unmodified-Since: " + date,      true,  200, "-"},
    };
    for (const Case& c : cases) {
        const std::string what = c.method + " " + c.headers + (c.exists ? " (exists)" : " (absent)");
        std::error_code ec;
        std::filesystem::remove(root_.at("f.txt"), ec);
        if (c.exists) {
            root_.write("f.txt", "old");
            // The first entry is the access time, the second the modification time. It must be set
            // after the write, which would otherwise put the current time there and make the
            // constant tag wrong.
            const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, root_.at("f.txt").c_str(), times, 0), 0);
        }
        const std::vector<std::string> names_before = names();
        std::string console;
        // Each POST asks for a 100, so whether one was sent tells if the upload got past its first
        // check.
        Response r = send(c.method == "POST"
                              ? "POST /f.txt HTTP/1.1\r\nExpect: 100-continue\r\n" + c.headers +
                                    "\r\nContent-Length: 3\r\n\r\nnew"
                              : "DELETE /f.txt HTTP/1.1\r\n" + c.headers + "\r\n\r\n",
                          &console);
        const bool invited = r.raw.starts_with(kContinue);
        Response final_answer = testing::split_response(invited ? r.raw.substr(kContinue.size()) : r.raw);
        // "HTTP/1.1 " is 9 characters long, so the three from position 9 are the status code.
        EXPECT_EQ(final_answer.status_line.substr(9, 3), std::to_string(c.status)) << what;
        EXPECT_EQ(console, c.method + " /f.txt " + std::to_string(c.status) + " " +
                               std::string(http::reason_phrase(c.status)) + "\n")
            << what;
        EXPECT_EQ(root_.exists("f.txt") ? root_.read("f.txt") : "-", c.after) << what;
        if (c.status == 412) {
            EXPECT_EQ(final_answer.body, http::error_page_for(412)) << what;
            EXPECT_FALSE(invited) << what; // the body was never asked for
            EXPECT_EQ(names(), names_before) << what;
        }
    }
}

// Through a symbolic link the preconditions are about the file it names, as a
// GET of the link shows it.
TEST_P(UploadsTest, ConditionalWritesThroughALinkCompareItsFile) {
    root_.write("real.txt", "old");
    ASSERT_EQ(::symlink("real.txt", root_.at("link.txt").c_str()), 0);
    // The file's time is not set here, so the tag is taken from a HEAD and not written as a
    // constant. Reading it through the link gives the tag of real.txt.
    const std::string tag = send("HEAD /link.txt HTTP/1.1\r\n\r\n").headers["ETag"];
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(send("POST /link.txt HTTP/1.1\r\nIf-Match: \"0-0\"\r\nContent-Length: 3\r\n\r\nnew").status_line,
              "HTTP/1.1 412 PRECONDITION FAILED");
    EXPECT_EQ(root_.read("real.txt"), "old");
    // Another size: the new tag differs even within one tick of the file clock.
    EXPECT_EQ(send("POST /link.txt HTTP/1.1\r\nIf-Match: " + tag + "\r\nContent-Length: 5\r\n\r\nnewer").status_line,
              "HTTP/1.1 200 OK");
    EXPECT_EQ(root_.read("real.txt"), "newer");
    EXPECT_TRUE(std::filesystem::is_symlink(root_.at("link.txt")));
    const std::string new_tag = send("HEAD /link.txt HTTP/1.1\r\n\r\n").headers["ETag"];
    // The old tag no longer fits, since the upload through the link changed real.txt. Had the
    // link's own state been compared, the upload would have made no difference to it.
    EXPECT_EQ(send("DELETE /link.txt HTTP/1.1\r\nIf-Match: " + tag + "\r\n\r\n").status_line,
              "HTTP/1.1 412 PRECONDITION FAILED");
    EXPECT_EQ(send("DELETE /link.txt HTTP/1.1\r\nIf-Match: " + new_tag + "\r\n\r\n").status_line,
              "HTTP/1.1 200 OK");
    // The precondition was about real.txt, but what the deletion removes is the name it was given:
    // the link goes and the file stays.
    EXPECT_FALSE(root_.exists("link.txt"));
    EXPECT_EQ(root_.read("real.txt"), "newer");
}

// Two uploads with the same If-Match, both past their first check (each got
// its 100) before either body arrives: exactly one replaces the file, the
// other finds it changed at its last check and answers 412.
TEST_P(UploadsTest, OfTwoUploadsWithOneIfMatchExactlyOneWins) {
    root_.write("doc.txt", "first version");
    const std::string tag = send("HEAD /doc.txt HTTP/1.1\r\n\r\n").headers["ETag"];
    ASSERT_FALSE(tag.empty());
    const std::vector<std::string> before = names();
    struct Upload {
        os::UniqueFd client;
        std::jthread serving;
        std::string answer;
    };
    // Both bodies have 21 bytes and the first version has 13. The size is part of the tag, so the
    // losing upload sees a different tag even when the replacement falls within the same tick of
    // the file clock.
    const std::string bodies[2] = {"second version by one", "second version by two"};
    std::vector<Upload> uploads(2);
    ::testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < 2; ++i) {
        auto [client, server] = testing::loopback_pair();
        uploads[i].client = std::move(client);
        uploads[i].serving = std::jthread([this, fd = std::move(server)]() mutable {
            auto request = testing::parse_request(http::BufferedStream(http::HttpStream::tcp(std::move(fd))));
            if (request)
                (void)testing::serve_request([this](http::Request& r) { return table_.dispatch(r); }, *request);
        });
        testing::send_all(uploads[i].client.get(), "POST /doc.txt HTTP/1.1\r\nExpect: 100-continue\r\nIf-Match: " +
                                                       tag + "\r\nContent-Length: " +
                                                       std::to_string(bodies[i].size()) + "\r\n\r\n");
    }
    // Both invitations are collected before any body is sent. If one upload were completed first,
    // the other could already fail at its first check, and the check right before the rename would
    // go untested.
    for (Upload& u : uploads) {
        std::string answer(25, '\0');
        ASSERT_EQ(::recv(u.client.get(), answer.data(), answer.size(), MSG_WAITALL), 25);
        ASSERT_EQ(answer, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    for (std::size_t i = 0; i < 2; ++i)
        testing::send_all(uploads[i].client.get(), bodies[i]);
    for (Upload& u : uploads) {
        char buffer[4096];
        // Reads until the server closes the connection. The 25 bytes of the 100 were taken above,
        // so `answer` holds the final answer alone and needs no stripping before it is split.
        for (ssize_t n; (n = ::recv(u.client.get(), buffer, sizeof buffer, 0)) > 0;)
            u.answer.append(buffer, static_cast<std::size_t>(n));
        u.serving.join();
    }
    (void)::testing::internal::GetCapturedStdout();
    int won = 0;
    int refused = 0;
    std::string winner;
    // Which upload wins depends on the timing of the threads, so the test counts outcomes and
    // remembers the winner's body. An answer that is neither 200 nor 412 is counted nowhere and
    // makes one of the sums below wrong.
    for (std::size_t i = 0; i < 2; ++i) {
        Response r = testing::split_response(uploads[i].answer);
        if (r.status_line == "HTTP/1.1 200 OK") {
            ++won;
            winner = bodies[i];
        } else if (r.status_line == "HTTP/1.1 412 PRECONDITION FAILED") {
            ++refused;
        }
    }
    EXPECT_EQ(won, 1) << uploads[0].answer << "\n" << uploads[1].answer;
    EXPECT_EQ(refused, 1) << uploads[0].answer << "\n" << uploads[1].answer;
    EXPECT_EQ(root_.read("doc.txt"), winner);
    EXPECT_EQ(names(), before); // no temporary file left
}

// Runs each TEST_P of the fixture once with either Store value. A new value needs a name in the
// function below and handling in SetUp.
INSTANTIATE_TEST_SUITE_P(Stores, UploadsTest, ::testing::Values(Store::Unnamed, Store::Named),
                         [](const ::testing::TestParamInfo<Store>& info) {
                             // Used as the last part of the test's name, as in
                             // Stores/UploadsTest.DeleteRemovesFilesOnly/UnnamedFile. Googletest
                             // accepts only letters, digits and underscores there, and the names
                             // must differ.
                             return info.param == Store::Unnamed ? "UnnamedFile" : "NamedTemporaryFile";
                         });

} // namespace
} // namespace brenvale::handler
