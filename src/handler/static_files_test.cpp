/*
 * Drives the static file handlers with whole HTTP requests against a temporary tree and checks the
 * status line, headers, body and logged lines of each answer. A request goes as text through a
 * real route table, so the extension fallback, the open-file cache and the error pages take part
 * as they do in the server. The cache sees only a clock that a test moves by hand: files changed
 * directly on disk may be answered from old metadata until a test moves that clock past the
 * window. Two things still follow real time or real limits, namely when a small file counts as
 * settled and when descriptors run out. Most tests are tables of cases, each row labelled in its
 * failure messages by its request or a short name.
 */
#include "handler/static_files.hpp"

#include "handler/file_server.hpp"
#include "http/response.hpp"
#include "testing/descriptors.hpp"
#include "testing/exchange.hpp"
#include "testing/parse.hpp"
#include "testing/temp_root.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace brenvale::handler {
namespace {

using testing::Response;
using testing::TempRoot;

// Each test gets its own tree, clock, cache and table. The members depend on each other in the
// order they are declared: the cache's clock reads now_ through the captured this pointer, and the
// table shares the cache, so now_ and cache_ must come before what uses them.
class StaticFilesTest : public ::testing::Test {
protected:
    // Runs one request through the file-server table; `console` receives the
    // request line it logged.
    Response get(const std::string& request_text, std::string* console = nullptr) {
        ::testing::internal::CaptureStdout();
        // The answer is held back until the captured output has been collected; an assertion made
        // in between would print its failure into the capture.
        Response r = testing::round_trip(table_, request_text);
        std::string out = ::testing::internal::GetCapturedStdout();
        // The string is replaced, not appended to, so one variable can serve several requests in a
        // row and holds the line of the last one.
        if (console)
            *console = out;
        return r;
    }
    // Each field in `headers` has to bring its own CRLF, as in "Range: bytes=0-0\r\n"; the CRLF
    // added here is the blank line that ends the head. A body is appended to the result by the
    // caller, who must then also pass a Content-Length.
    static std::string req(const std::string& method, const std::string& target, const std::string& headers = "") {
        return method + " " + target + " HTTP/1.1\r\n" + headers + "\r\n";
    }

    // Past the open-file cache's window: the next request stats the file.
    void let_window_pass() { now_ += OpenFileCache::kValidWindow; }

    TempRoot root_;
    // The cache's clock, moved by hand; no entry reaches the idle limit by
    // itself however slow the test runs.
    OpenFileCache::Clock::time_point now_{};
    // The test keeps its own reference to the cache, so it can look into the same entries the
    // table serves from.
    std::shared_ptr<OpenFileCache> cache_ =
        std::make_shared<OpenFileCache>(OpenFileCache::default_capacity(), [this] { return now_; });
    RouteTable table_ = file_server_table({}, {}, cache_);
};

// Covers the plain GET answers: how the type follows from the name, and which failures become 404
// or 500.
TEST_F(StaticFilesTest, FilesAnswerWithTypeLengthAndBody) {
    root_.write("a.txt", "hello");
    root_.write("README", "plain");
    root_.write("notes.", "dot");
    root_.write("photo.PNG", "png");
    root_.write("page.htm", "<p>");
    root_.write("empty.css", "");
    root_.write("dir/x.json", "{}");
    struct Case {
        std::string target;
        std::string status_line;
        std::string type; // "-": no Content-Type
        std::string body;
    };
    // "/a.txt/" goes through a regular file as if it were a directory, which the lookup reports as
    // an error other than a permission denial, hence 404. "/../secret" leaves the root, so the
    // path cannot be mapped at all and the handler returns an error, which becomes the 500.
    // "/dir/../a.txt" stays inside and is served.
    const Case cases[] = {
        {"/a.txt", "HTTP/1.1 200 OK", "text/plain", "hello"},
        {"/README", "HTTP/1.1 200 OK", "text/plain", "plain"},
        {"/notes.", "HTTP/1.1 200 OK", "text/plain", "dot"},
        {"/photo.PNG", "HTTP/1.1 200 OK", "-", "png"},
        {"/page.htm", "HTTP/1.1 200 OK", "text/htm", "<p>"},
        {"/empty.css", "HTTP/1.1 200 OK", "text/css", ""},
        {"/dir/x.json", "HTTP/1.1 200 OK", "application/json", "{}"},
        {"/dir/../a.txt", "HTTP/1.1 200 OK", "text/plain", "hello"},
        {"/missing.txt", "HTTP/1.1 404 NOT FOUND", "text/html", http::error_page_for(404)},
        {"/a.txt/", "HTTP/1.1 404 NOT FOUND", "text/html", http::error_page_for(404)},
        {"/no/such/dir/f", "HTTP/1.1 404 NOT FOUND", "text/html", http::error_page_for(404)},
        {"/../secret", "HTTP/1.1 500 INTERNAL SERVER ERROR", "text/html", http::error_page_for(500)},
    };
    // Standard error is captured around each request to keep expected error lines, such as the one
    // for the 500, out of the test's output. Its content is not checked here.
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        Response r = get(req("GET", c.target));
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status_line, c.status_line) << c.target;
        // "-" stands for an absent header, which keeps it apart from one that is present but
        // empty.
        EXPECT_EQ(r.headers.contains("Content-Type") ? r.headers["Content-Type"] : "-", c.type) << c.target;
        EXPECT_EQ(r.headers["Content-Length"], std::to_string(c.body.size())) << c.target;
        EXPECT_EQ(r.headers["Accept-Ranges"], "bytes") << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        EXPECT_EQ(r.error, "") << c.target;
    }
}

// HEAD takes the same path as GET up to the point of sending, so the GET answer serves as the
// expected value instead of a fixed list of headers.
TEST_F(StaticFilesTest, HeadAnnouncesWhatGetSends) {
    root_.write("a.txt", std::string(3000, 'a'));
    root_.write("docs/b.txt", "b");
    root_.write("script.php", "<?php");
    // The targets cover each way a length comes about: a file, a generated index page (with and
    // without hidden names), an error page, and a file reached through the ".php" fallback. A
    // page's length is known only once it is built, so HEAD has to build it with the same query.
    const std::string targets[] = {"/a.txt", "/docs", "/", "/missing", "/script", "/docs?hidden=false"};
    for (const std::string& target : targets) {
        Response g = get(req("GET", target));
        Response h = get(req("HEAD", target));
        EXPECT_EQ(h.status_line, g.status_line) << target;
        EXPECT_EQ(h.headers, g.headers) << target;
        EXPECT_EQ(h.headers["Content-Length"], std::to_string(g.body.size())) << target;
        EXPECT_EQ(h.body, "") << target;
    }
    // Both ends of a Range are inclusive, so 10-19 is 10 bytes. Inside the handler the end is
    // exclusive: 20 - 10 gives the same length.
    Response ranged = get(req("HEAD", "/a.txt", "Range: bytes=10-19\r\n"));
    EXPECT_EQ(ranged.status_line, "HTTP/1.1 206 PARTIAL CONTENT");
    EXPECT_EQ(ranged.headers["Content-Length"], "10");
    EXPECT_EQ(ranged.headers["Content-Range"], "bytes 10-19/3000");
    EXPECT_EQ(ranged.body, "");
}

// A server that runs out of descriptors must not tell a client, a crawler or
// a cache that an existing file does not exist.
TEST_F(StaticFilesTest, NoDescriptorLeftIsUnavailableNotMissing) {
    // Each file is opened for the first time under the limit. HEAD fails just like GET because the
    // file is opened before the handler decides whether to send a body. A failed open stores no
    // descriptor, so the later range request for b.txt fails too.
    root_.write("a.txt", "a");
    root_.write("b.txt", "b");
    root_.write("c.txt", "c");
    root_.write("docs/d.txt", "d");
    struct Case {
        std::string request;
        std::string status_line;
    };
    // None of these files was opened before, so none is kept open.
    const Case cases[] = {
        {req("GET", "/a.txt"), "HTTP/1.1 503 SERVICE UNAVAILABLE"},
        {req("HEAD", "/b.txt"), "HTTP/1.1 503 SERVICE UNAVAILABLE"},
        {req("GET", "/docs"), "HTTP/1.1 503 SERVICE UNAVAILABLE"}, // the index page's directory
        {req("HEAD", "/docs"), "HTTP/1.1 503 SERVICE UNAVAILABLE"},
        {req("GET", "/b.txt", "Range: bytes=0-0\r\n"), "HTTP/1.1 503 SERVICE UNAVAILABLE"},
        {req("POST", "/c.txt", "Content-Length: 1\r\n") + "x", "HTTP/1.1 503 SERVICE UNAVAILABLE"},
        {req("POST", "/new.txt", "Content-Length: 1\r\n") + "x", "HTTP/1.1 503 SERVICE UNAVAILABLE"},
        // A deletion opens the directory, to remove the name beneath the root
        // and make the removal durable.
        {req("DELETE", "/c.txt"), "HTTP/1.1 503 SERVICE UNAVAILABLE"},
        // Answers that need no descriptor stay as they are.
        {req("GET", "/missing.txt"), "HTTP/1.1 404 NOT FOUND"},
    };
    // The answers are only collected while the limit holds and are checked afterwards, so that the
    // checks do not depend on having a free descriptor.
    std::vector<Response> answers;
    ::testing::internal::CaptureStdout(); // its file is opened before the limit
    ::testing::internal::CaptureStderr();
    {
        // The shortage lasts as long as this object, which is why the loop has a block of its own.
        testing::DescriptorsExhausted exhausted;
        // The table is called directly because get() would start a second capture of standard
        // output, and Google Test allows one at a time.
        for (const Case& c : cases)
            answers.push_back(testing::round_trip(table_, c.request));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Response& r = answers[i];
        EXPECT_EQ(r.status_line, c.status_line) << c.request;
        EXPECT_EQ(r.error, "") << c.request;
        // The metadata of a missing name is found without opening anything, so that row stays a
        // 404 and must not invite the client to retry.
        if (!c.status_line.ends_with("503 SERVICE UNAVAILABLE")) {
            EXPECT_FALSE(r.headers.contains("Retry-After")) << c.request;
            continue;
        }
        // A 503 is temporary, and the header tells clients when to ask again. A HEAD answer still
        // announces the length of the page it leaves out.
        EXPECT_EQ(r.headers["Retry-After"], "1") << c.request;
        EXPECT_EQ(r.headers["Content-Type"], "text/html") << c.request;
        EXPECT_EQ(r.headers["Content-Length"], std::to_string(http::error_page_for(503).size())) << c.request;
        EXPECT_EQ(r.body, c.request.starts_with("HEAD") ? "" : http::error_page_for(503)) << c.request;
    }
    // Level 1: one line per 503, naming the request path.
    for (const char* path : {"/a.txt", "/b.txt", "/docs", "/c.txt", "/new.txt"})
        EXPECT_NE(err.find(std::string("ERROR: ") + path + ": Too many open files\n"), std::string::npos) << err;
    // The request line is logged with the final status, also when the answer is an error page.
    EXPECT_NE(out.find("GET /a.txt 503 SERVICE UNAVAILABLE\n"), std::string::npos) << out;
    // The refused upload must leave nothing behind, and neither the refused upload nor the refused
    // deletion may have touched the existing file.
    EXPECT_FALSE(root_.exists("new.txt"));
    EXPECT_EQ(root_.read("c.txt"), "c");

    // Nothing of it is remembered once descriptors are free again.
    EXPECT_EQ(get(req("GET", "/a.txt")).body, "a");
    // The index page is built again from the directory, so the earlier 503 for it has not stuck
    // either.
    EXPECT_NE(get(req("GET", "/docs")).body.find("d.txt"), std::string::npos);
}

// The steps build on each other: every file written changes what the same targets mean afterwards,
// so their order matters.
TEST_F(StaticFilesTest, RootAndExtensionFallback) {
    std::string console;
    // This index.html lies in a subdirectory, where it must be ignored. It is in place from the
    // start so that the request for "/docs" below has something to ignore.
    root_.write("docs/index.html", "docs index");
    Response listing = get(req("GET", "/"), &console);
    EXPECT_EQ(listing.headers["Content-Type"], "text/html");
    EXPECT_NE(listing.body.find("<title>Index of /</title>"), std::string::npos);
    EXPECT_EQ(console, "GET / 200 OK\n");

    // The clock has not moved since the listing, so this also shows that an earlier miss of
    // index.html does not hide the file once it exists.
    root_.write("index.html", "<h1>home</h1>");
    Response home = get(req("GET", "/"), &console);
    EXPECT_EQ(home.body, "<h1>home</h1>");
    EXPECT_EQ(home.headers["Content-Type"], "text/html");
    // The log names the file that was served, since the root handler rewrites the request's path
    // before it serves it.
    EXPECT_EQ(console, "GET /index.html 200 OK\n");

    // Only "/" looks for index.html.
    Response docs = get(req("GET", "/docs"));
    // There is no docs.html yet, so the fallback finds no candidate and the directory itself is
    // answered.
    EXPECT_NE(docs.body.find("<title>Index of /docs</title>"), std::string::npos);

    // With both files present ".html" must win, because it is tried first; only.php shows that
    // ".php" is reached when there is no ".html".
    root_.write("readme.html", "html");
    root_.write("readme.php", "php");
    root_.write("only.php", "php only");
    // A directory is not a regular file, so the fallback also runs for "/docs" and now finds this
    // page. The same target that gave an index page above gives the file from here on.
    root_.write("docs.html", "docs page");
    struct Case {
        std::string target;
        std::string logged;
        std::string body;
    };
    const Case cases[] = {
        {"/readme", "GET /readme.html 200 OK\n", "html"},
        {"/only", "GET /only.php 200 OK\n", "php only"},
        {"/docs", "GET /docs.html 200 OK\n", "docs page"},
        {"/readme.html", "GET /readme.html 200 OK\n", "html"},
    };
    for (const Case& c : cases) {
        Response r = get(req("GET", c.target), &console);
        EXPECT_EQ(console, c.logged) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    // The type has to come from the name the fallback settled on, since "/only" has no extension
    // of its own.
    Response php_head = get(req("HEAD", "/only"));
    EXPECT_EQ(php_head.headers["Content-Type"], "application/x-httpd-php");

    // A file named ".html" in the root takes "/" over.
    root_.write(".html", "dot html");
    // The fallback appends to the path as it stands, and "/" + ".html" is "/.html". It runs before
    // the route is chosen, so the path no longer matches the exact route "/" and the index.html
    // written earlier is not looked for.
    EXPECT_EQ(get(req("GET", "/"), &console).body, "dot html");
    EXPECT_EQ(console, "GET /.html 200 OK\n");
}

// The file handler takes the name the extension fallback mapped only for
// the path it was mapped from: a later step that rewrites the path is served
// by the new path.
TEST_F(StaticFilesTest, PathRewrittenAfterTheFallbackServesTheNewPath) {
    root_.write("a.txt", "file a");
    root_.write("b.txt", "file b");
    root_.write("c.html", "page c");
    // This interceptor is added to a finished table and so runs after the fallback. For
    // "/rewrite/b.txt" the fallback notes a name mapped from that path, then the path becomes
    // "/b.txt". The noted origin no longer equals the path, so the handler maps again; otherwise
    // it would answer 404 for the old name.
    table_.add_pre_interceptor([](http::Request& request) {
        if (request.path.starts_with("/rewrite"))
            request.path = request.path.substr(std::string_view("/rewrite").size());
    });
    struct Case {
        std::string target;
        std::string status_line;
        std::string body;
    };
    // The first and last rows leave the path alone after the fallback and show that the noted name
    // is then used, in "/c" for the candidate "/c.html".
    const Case cases[] = {
        {"/a.txt", "HTTP/1.1 200 OK", "file a"},
        {"/rewrite/b.txt", "HTTP/1.1 200 OK", "file b"},
        {"/rewrite/missing.txt", "HTTP/1.1 404 NOT FOUND", ""},
        {"/c", "HTTP/1.1 200 OK", "page c"},
    };
    for (const Case& c : cases) {
        Response r = get(req("GET", c.target));
        EXPECT_EQ(r.status_line, c.status_line) << c.target;
        // An empty body means it is not compared, as for the 404, where only the status matters.
        if (c.body != "") {
            EXPECT_EQ(r.body, c.body) << c.target;
        }
    }
}

// Checks the range step from the header's text to the bytes sent, including values that are cut to
// the file's size, refused or ignored.
TEST_F(StaticFilesTest, ByteRangesOfAThousandByteFile) {
    std::string content;
    // Neighbouring bytes differ, so a range that is off by one shows in the body. Byte 500 is 'g'
    // (500 % 26 is 6) and byte 999 is 'l' (999 % 26 is 11).
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>('a' + i % 26);
    root_.write("f.bin", content);
    struct Case {
        std::string range;
        std::uint16_t status;
        std::string content_range;
        std::string body; // "page": the error page
    };
    // An end past the file is cut to 999, even the largest 64-bit number, which must not overflow
    // when made exclusive. A suffix counts from the end: -500 starts at 1000 - 500, and -5000 is
    // cut to the whole file. Two ranges in one header are answered as a single part that spans the
    // file. A range that starts past the end, runs backwards or asks for the last 0 bytes gets a
    // 416.
    const Case cases[] = {
        {"bytes=0-499", 206, "bytes 0-499/1000", content.substr(0, 500)},
        {"bytes=500-", 206, "bytes 500-999/1000", content.substr(500)},
        {"bytes=0-0", 206, "bytes 0-0/1000", content.substr(0, 1)},
        {"bytes=999-999", 206, "bytes 999-999/1000", content.substr(999)},
        {"bytes=0-999", 206, "bytes 0-999/1000", content},
        {"bytes=0-1,5-6", 206, "bytes 0-999/1000", content},
        {"bytes=0-1000", 206, "bytes 0-999/1000", content},
        {"bytes=900-18446744073709551615", 206, "bytes 900-999/1000", content.substr(900)},
        {"bytes=-500", 206, "bytes 500-999/1000", content.substr(500)},
        {"bytes=-1", 206, "bytes 999-999/1000", content.substr(999)},
        {"bytes=-5000", 206, "bytes 0-999/1000", content},
        {"bytes=1000-", 416, "", "page"},
        {"bytes=5-2", 416, "", "page"},
        {"bytes=-0", 416, "", "page"},
        // Values that cannot be parsed are ignored: the whole file, no error.
        {"items=0-1", 200, "", content},
        {"bytes", 200, "", content},
        {"bytes=", 200, "", content},
        {"bytes=abc-xyz", 200, "", content},
        {"bytes=-", 200, "", content},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        Response r = get(req("GET", "/f.bin", "Range: " + c.range + "\r\n"));
        std::string err = ::testing::internal::GetCapturedStderr();
        // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at offset 9.
        EXPECT_EQ(r.status_line.substr(9, 3), std::to_string(c.status)) << c.range;
        EXPECT_EQ(r.headers.contains("Content-Range") ? r.headers["Content-Range"] : "", c.content_range) << c.range;
        std::string body = c.body == "page" ? http::error_page_for(c.status) : c.body;
        EXPECT_EQ(r.body, body) << c.range;
        EXPECT_EQ(r.headers["Content-Length"], std::to_string(body.size())) << c.range;
        if (c.body == "page") {
            EXPECT_EQ(r.headers["Content-Type"], "text/html") << c.range;
        }
        // No row expects a 500, so this requires that nothing is logged as an error, neither for a
        // 416 nor for a value that is ignored.
        EXPECT_EQ(!err.empty(), c.status == 500) << c.range << ": " << err;
    }
    // The field name in any letter case (RFC 9110 5.1), as a front proxy
    // speaking HTTP/2 forwards it.
    for (std::string_view name : {"range", "RANGE", "rAnGe"}) {
        Response lower = get(req("GET", "/f.bin", std::string(name) + ": bytes=0-1\r\n"));
        EXPECT_EQ(lower.status_line, "HTTP/1.1 206 PARTIAL CONTENT") << name;
        EXPECT_EQ(lower.headers["Content-Range"], "bytes 0-1/1000") << name;
    }
    // A file of 0 bytes has no first byte to start from, so even an open range or a suffix cannot
    // be satisfied.
    root_.write("empty", "");
    EXPECT_EQ(get(req("GET", "/empty", "Range: bytes=0-\r\n")).status_line,
              "HTTP/1.1 416 REQUESTED RANGE NOT SATISFIABLE");
    EXPECT_EQ(get(req("GET", "/empty", "Range: bytes=-1\r\n")).status_line,
              "HTTP/1.1 416 REQUESTED RANGE NOT SATISFIABLE");
    // A directory is answered before the Range header is looked at, so its index page comes whole.
    root_.mkdir("d");
    EXPECT_EQ(get(req("GET", "/d", "Range: bytes=0-1\r\n")).status_line, "HTTP/1.1 200 OK");
}

// Files are served through kept descriptors; every change to a file between
// two requests must show in the second answer.
TEST_F(StaticFilesTest, ChangedFilesAreServedAsTheyAreNow) {
    // The file is requested twice before it changes, so the steps below start with an entry that
    // has already been used.
    root_.write("c.txt", "version one");
    EXPECT_EQ(get(req("GET", "/c.txt")).body, "version one");
    EXPECT_EQ(get(req("GET", "/c.txt")).body, "version one");
    // A change behind the server's back shows once the cache's window has
    // passed; the server's own upload and deletion at once.
    struct Step {
        std::string what;
        std::function<void()> change;
        bool outside; // made behind the server's back
        std::string status_line;
        std::string body;
    };
    // Each step starts from the state the one before left. "version one" and "version two" are
    // both 11 bytes long, so the size alone cannot give the first change away.
    const Step steps[] = {
        {"rewritten in place, same size", [&] { root_.write("c.txt", "version two"); }, true, "HTTP/1.1 200 OK",
         "version two"},
        {"grown", [&] { root_.write("c.txt", "version three!"); }, true, "HTTP/1.1 200 OK", "version three!"},
        {"replaced by an upload", [&] { (void)get("POST /c.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nnew"); },
         false, "HTTP/1.1 200 OK", "new"},
        {"deleted", [&] { (void)get(req("DELETE", "/c.txt")); }, false, "HTTP/1.1 404 NOT FOUND",
         http::error_page_for(404)},
        {"created again", [&] { root_.write("c.txt", "back"); }, true, "HTTP/1.1 200 OK", "back"},
        {"uploaded again", [&] { (void)get("POST /c.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nagain"); }, false,
         "HTTP/1.1 200 OK", "again"},
    };
    for (const Step& s : steps) {
        s.change();
        // The clock is moved only for changes made on disk directly. After an upload or a deletion
        // through the server it stays put, so those steps pass only if the server itself drops
        // what the cache held for the name.
        if (s.outside)
            let_window_pass();
        Response r = get(req("GET", "/c.txt"));
        EXPECT_EQ(r.status_line, s.status_line) << s.what;
        EXPECT_EQ(r.body, s.body) << s.what;
        EXPECT_EQ(r.headers["Content-Length"], std::to_string(s.body.size())) << s.what;
    }
}

// A small file is answered by reading it while it may still change; once
// it has settled the cache keeps its bytes, and whole answers and ranges come
// from them.
TEST_F(StaticFilesTest, SettledSmallFileIsKeptWithItsBytes) {
    root_.write("s.txt", "settling down");
    // The cache is keyed by the mapped local name, not by the request's path, so the test has to
    // map it the same way to find the entry.
    const std::string name = http::map_under_root("/s.txt").value();
    EXPECT_EQ(get(req("GET", "/s.txt")).body, "settling down");
    // This must stop the test on failure, because the next line reads through the descriptor. The
    // entry exists without bytes, as the file was written only a moment ago.
    ASSERT_TRUE(cache_->look_up(name).fd);
    EXPECT_EQ(cache_->look_up(name).fd->bytes, std::nullopt);

    // Whether a file has settled is judged by comparing its times with the system clock, so this
    // needs a real wait; moving now_ would not help. Since now_ stands still, the entry also stays
    // within its window.
    std::this_thread::sleep_for(KeptFile::kSettledAge + std::chrono::milliseconds(50));
    // This request makes the change: it finds the entry without bytes, reads them, and stores a
    // new entry in its place. The lookup below must therefore come after it.
    EXPECT_EQ(get(req("GET", "/s.txt")).body, "settling down");
    OpenFileCache::Lookup found = cache_->look_up(name);
    ASSERT_TRUE(found.fd);
    EXPECT_EQ(found.fd->bytes, "settling down");
    // Counting from 0, bytes 3 to 6 of "settling down" are t, l, i and n. As the entry holds its
    // bytes, a range needs no fresh look at the file's metadata.
    Response r = get(req("GET", "/s.txt", "Range: bytes=3-6\r\n"));
    EXPECT_EQ(r.status_line, "HTTP/1.1 206 PARTIAL CONTENT");
    EXPECT_EQ(r.body, "tlin");
    EXPECT_EQ(get(req("HEAD", "/s.txt")).headers["Content-Length"], "13");

    // The server's own upload replaces the bytes at once.
    (void)get("POST /s.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nfresh");
    // The clock has not moved, so old bytes would still be within their window here; the upload
    // must have removed them.
    EXPECT_EQ(get(req("GET", "/s.txt")).body, "fresh");
}

// The validators of a file and the answers of RFC 9110 13.2.2 to GET and
// HEAD: 412, then 304, then If-Range deciding on the Range.
TEST_F(StaticFilesTest, ConditionalRequestsOfAFile) {
    root_.write("a.txt", "hello world");
    // Sun, 06 Nov 1994 08:49:37 GMT and 500 ns.
    const timespec times[2] = {{784111777, 500}, {784111777, 500}};
    // Writing the file sets its time to now, so the fixed time has to be set afterwards and before
    // the first request. Tag and date can then be spelled out in full.
    ASSERT_EQ(::utimensat(AT_FDCWD, root_.at("a.txt").c_str(), times, 0), 0);
    // The tag is the size and the modification time in nanoseconds, both in hexadecimal and joined
    // by a hyphen; 11 is b.
    const std::string tag = "\"b-ae1b981bc490bf4\""; // 11 bytes, 784111777000000500 ns
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    // Dates in headers have whole seconds, so these are the nearest values on either side. The
    // file's extra 500 ns must not make it look newer than its own Last-Modified.
    const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
    const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
    struct Case {
        std::string headers;
        std::uint16_t status;
        std::string body; // "page": the error page of the status
    };
    // If-None-Match accepts the weak form of the tag, while If-Match and If-Range need the strong
    // one. When If-None-Match is present, If-Modified-Since is ignored, so "x" with a matching
    // date gives 200. An If-Range date must be exactly the file's, so even a later one drops the
    // range. The last row follows from that: bytes 20 onwards of 11 would be a 416, but the failed
    // If-Range removes the Range first.
    const Case cases[] = {
        {"",                                                       200, "hello world"},
        {"If-None-Match: " + tag,                                  304, ""},
        {"If-None-Match: W/" + tag,                                304, ""},
        {"If-None-Match: \"x\", " + tag,                           304, ""},
        {"If-None-Match: *",                                       304, ""},
        {"If-None-Match: \"x\"",                                   200, "hello world"},
        {"If-Modified-Since: " + date,                             304, ""},
        {"If-Modified-Since: " + after,                            304, ""},
        {"If-Modified-Since: " + before,                           200, "hello world"},
        {"If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT",      304, ""},
        {"If-Modified-Since: not a date",                          200, "hello world"},
        {"If-None-Match: \"x\"\r\nIf-Modified-Since: " + date,     200, "hello world"},
        {"If-Match: " + tag,                                       200, "hello world"},
        {"If-Match: *",                                            200, "hello world"},
        {"If-Match: \"x\"",                                        412, "page"},
        {"If-Match: W/" + tag,                                     412, "page"},
        {"If-Unmodified-Since: " + before,                         412, "page"},
        {"If-Unmodified-Since: " + date,                           200, "hello world"},
        {"If-Unmodified-Since: garbage",                           200, "hello world"},
        {"If-Match: \"x\"\r\nIf-None-Match: " + tag,               412, "page"},
        {"Range: bytes=0-4\r\nIf-None-Match: " + tag,              304, ""},
        {"Range: bytes=0-4",                                       206, "hello"},
        {"Range: bytes=0-4\r\nIf-Range: " + tag,                   206, "hello"},
        {"Range: bytes=0-4\r\nIf-Range: " + date,                  206, "hello"},
        {"Range: bytes=0-4\r\nIf-Range: \"x\"",                    200, "hello world"},
        {"Range: bytes=0-4\r\nIf-Range: W/" + tag,                 200, "hello world"},
        {"Range: bytes=0-4\r\nIf-Range: " + after,                 200, "hello world"},
        {"Range: bytes=0-4\r\nIf-Range: soon",                     200, "hello world"},
        {"If-Range: \"x\"",                                        200, "hello world"},
        {"Range: bytes=-5",                                        206, "world"},
        {"Range: bytes=20-",                                       416, "page"},
        {"Range: bytes=20-\r\nIf-Range: \"x\"",                    200, "hello world"},
    };
    for (const std::string method : {"GET", "HEAD"}) {
        for (const Case& c : cases) {
            const std::string what = method + " " + c.headers;
            std::string console;
            // The rows leave out the final CRLF, which is added here. A row with two fields brings
            // the CRLF between them.
            Response r = get(req(method, "/a.txt", c.headers.empty() ? "" : c.headers + "\r\n"), &console);
            EXPECT_EQ(r.status_line.substr(9, 3), std::to_string(c.status)) << what;
            EXPECT_EQ(console, method + " /a.txt " + std::to_string(c.status) + " " +
                                   std::string(http::reason_phrase(c.status)) + "\n")
                << what;
            const std::string body = c.body == "page" ? http::error_page_for(c.status) : c.body;
            EXPECT_EQ(r.body, method == "HEAD" ? "" : body) << what;
            // Every answer about the file names its version, except the 416
            // error page; a 304 has no body and announces none.
            const bool validators = c.status != 416;
            // A 412 is an error page too, yet it keeps the validators so that the client learns
            // the version it failed to match.
            EXPECT_EQ(r.headers.contains("ETag") ? r.headers["ETag"] : "-", validators ? tag : "-") << what;
            EXPECT_EQ(r.headers.contains("Last-Modified") ? r.headers["Last-Modified"] : "-", validators ? date : "-")
                << what;
            if (c.status == 304) {
                EXPECT_FALSE(r.headers.contains("Content-Length")) << what;
                EXPECT_FALSE(r.headers.contains("Content-Type")) << what;
            } else {
                // `body` is what GET would send, so for HEAD this checks the announced length
                // although nothing follows.
                EXPECT_EQ(r.headers["Content-Length"], std::to_string(body.size())) << what;
            }
            EXPECT_EQ(r.error, "") << what;
        }
    }
}

// Only regular files have validators; everything else ignores preconditions.
TEST_F(StaticFilesTest, DirectoriesAndErrorsCarryNoValidators) {
    root_.mkdir("docs");
    root_.write("docs/x.txt", "x");
    struct Case {
        std::string request;
        std::string status_line;
    };
    // A missing file answers 404 even to "If-Match: *", because the failed lookup ends the
    // preparation before any precondition is evaluated. The last row is a regular file of 1 byte,
    // whose 416 page must not carry the file's validators.
    const Case cases[] = {
        {req("GET", "/docs"), "HTTP/1.1 200 OK"},
        {req("GET", "/docs", "If-None-Match: *\r\n"), "HTTP/1.1 200 OK"},
        {req("GET", "/docs", "If-Match: \"x\"\r\n"), "HTTP/1.1 200 OK"},
        {req("HEAD", "/", "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n"), "HTTP/1.1 200 OK"},
        {req("GET", "/missing.txt"), "HTTP/1.1 404 NOT FOUND"},
        {req("GET", "/missing.txt", "If-Match: *\r\n"), "HTTP/1.1 404 NOT FOUND"},
        {req("GET", "/missing.txt", "If-None-Match: *\r\n"), "HTTP/1.1 404 NOT FOUND"},
        {req("GET", "/docs/x.txt", "Range: bytes=5-\r\n"), "HTTP/1.1 416 REQUESTED RANGE NOT SATISFIABLE"},
    };
    for (const Case& c : cases) {
        Response r = get(c.request);
        EXPECT_EQ(r.status_line, c.status_line) << c.request;
        EXPECT_FALSE(r.headers.contains("ETag")) << c.request;
        EXPECT_FALSE(r.headers.contains("Last-Modified")) << c.request;
    }
}

// A file that changes gets a new tag; a copy with the same size and times
// (another inode) gets the same one.
TEST_F(StaticFilesTest, TagFollowsSizeAndTimeOnly) {
    // The same time is given to both files, and the tag is computed from it: 10 bytes is a, and
    // 1700000000123456789 ns is 17979cfe3d85cd15.
    const timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    // HEAD is enough, since it carries the same ETag as GET.
    auto tag_of = [&](const std::string& name) { return get(req("HEAD", "/" + name)).headers["ETag"]; };
    root_.write("one.txt", "same bytes");
    root_.write("copy.txt", "same bytes");
    ASSERT_EQ(::utimensat(AT_FDCWD, root_.at("one.txt").c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, root_.at("copy.txt").c_str(), times, 0), 0);
    const std::string first = tag_of("one.txt");
    EXPECT_EQ(first, "\"a-17979cfe3d85cd15\"");
    EXPECT_EQ(tag_of("copy.txt"), first);
    EXPECT_EQ(get(req("GET", "/one.txt", "If-None-Match: " + first + "\r\n")).status_line,
              "HTTP/1.1 304 NOT MODIFIED");
    // One nanosecond later is the smallest change a timespec can hold. The size stays the same, so
    // only the full precision of the time can tell the versions apart.
    const timespec later[2] = {{1700000000, 123456790}, {1700000000, 123456790}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root_.at("one.txt").c_str(), later, 0), 0);
    // Until the window has passed, a plain request may be answered with the metadata from before
    // the change, and so with the old tag.
    let_window_pass();
    EXPECT_NE(tag_of("one.txt"), first);
    EXPECT_EQ(get(req("GET", "/one.txt", "If-None-Match: " + first + "\r\n")).status_line, "HTTP/1.1 200 OK");
}

TEST_F(StaticFilesTest, UnreadableFileIsForbidden) {
    // The superuser is not bound by permission bits, so the open would succeed and there would be
    // nothing to test.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    root_.write("secret.txt", "s");
    ::chmod(root_.at("secret.txt").c_str(), 0);
    // Reading metadata needs no read permission on the file itself, so the lookup succeeds and it
    // is the open that is denied.
    Response r = get(req("GET", "/secret.txt"));
    EXPECT_EQ(r.status_line, "HTTP/1.1 403 FORBIDDEN");
    EXPECT_EQ(r.body, http::error_page_for(403));
}

// A decoded path may hold a NUL byte; no system call may see the name cut
// short at it.
TEST_F(StaticFilesTest, NulInPathNeverOpensTruncatedName) {
    // Taken as a C string, the decoded name below would end at the NUL and mean this very file.
    root_.write("small.txt", "original");
    // Reading could disclose the short name's file, while POST could overwrite it and DELETE
    // remove it, so each method is tried and the file is compared after each one.
    for (const std::string method : {"GET", "HEAD", "POST", "DELETE"}) {
        std::string body = method == "POST" ? "evil" : "";
        ::testing::internal::CaptureStderr();
        Response r = get(method + " /small.txt%00.html HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status_line, "HTTP/1.1 404 NOT FOUND") << method;
        EXPECT_EQ(root_.read("small.txt"), "original") << method;
    }
}

TEST_F(StaticFilesTest, FifoInTheTreeDoesNotHangTheWorker) {
    // Nothing ever opens this FIFO for writing. A blocking open for reading would wait for a
    // writer forever, and the worker with it.
    ASSERT_EQ(::mkfifo(root_.at("pipe").c_str(), 0644), 0);
    Response r = get(req("GET", "/pipe"));
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    // Reading a FIFO that has no writer reports the end at once, so the answer is complete and
    // empty.
    EXPECT_EQ(r.body, "");
}

TEST_F(StaticFilesTest, ShowHiddenIsFalseOnlyForTheExactValue) {
    struct Case {
        std::string query;
        bool show;
    };
    // The comparison is exact and respects case, and an absent or empty value shows hidden names.
    // When the parameter is repeated, the later value counts, so "false" followed by "1" shows
    // them.
    const Case cases[] = {{"", true},         {"?hidden=false", false}, {"?hidden=False", true},
                          {"?hidden=", true}, {"?hidden=no", true},     {"?hidden=false&hidden=1", true}};
    for (const Case& c : cases) {
        // The request is parsed from memory and handed straight to the function, as no file or
        // route is involved.
        auto r = testing::parse_request(
            http::BufferedStream(http::HttpStream::memory("GET /" + c.query + " HTTP/1.1\r\n\r\n")));
        EXPECT_EQ(read_show_hidden(*r), c.show) << c.query;
    }
}

} // namespace
} // namespace brenvale::handler
