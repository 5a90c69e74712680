/*
 * Sends raw request texts through a RouteTable with round_trip and compares the parsed answer, and
 * where it matters the captured console output, with a table of cases. Some tests build a bare
 * table to isolate lookup and interceptor order; others start from file_server_table, whose
 * console log shows that the post-interceptors ran. Handlers and checks record their calls in
 * local variables captured by reference, so those variables have to outlive the exchanges.
 */
#include "handler/route_table.hpp"

#include "http/response.hpp"
#include "regex/regex.hpp"
#include "handler/file_server.hpp"
#include "testing/exchange.hpp"
#include "testing/temp_root.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace brenvale::handler {
namespace {

using testing::round_trip;
using testing::TempRoot;

// The body is kept inside the handler, so one route can answer several requests and its text tells
// which route was chosen.
RouteHandler answer(std::string body) {
    return [body = std::move(body)](http::Request& r) { return r.respond_bytes(body); };
}

// Takes the value without checking for a compile error, so it suits only patterns known to be
// valid.
regex::Regex pattern(std::string_view text) {
    return std::move(regex::compile(text).value());
}

TEST(RouteTableTest, LookupOrderExactThenPatternsThenDefault) {
    RouteTable table;
    // The default is registered first and the exact routes last, so the expected order can only
    // come from the kind of route, not from the order of these calls.
    table.set_default_handler(http::Method::Get, answer("default"));
    table.add_route(http::Method::Get, pattern(".*\\.php$"), answer("php"));
    // Also matches "/b.php", but is reached only when the earlier pattern fails, as for
    // "/b.php/y".
    table.add_route(http::Method::Get, pattern("\\.php"), answer("second pattern"));
    table.add_route(http::Method::Get, pattern("^/x"), answer("x pattern"));
    table.add_route(http::Method::Get, std::string("/a.php"), answer("exact"));
    table.add_route(http::Method::Get, std::string("/dup"), answer("first"));
    table.add_route(http::Method::Get, std::string("/dup"), answer("second"));
    // Routes belong to one method: GET for this same path falls through to the GET default.
    table.add_route(http::Method::Head, std::string("/head-only"), answer("head"));
    struct Case {
        std::string request;
        std::string body;
    };
    // The upper-case rows show that patterns respect case: "/x.PHP" misses both php patterns and
    // is caught by "^/x", while "/y.PHP" misses all three.
    const Case cases[] = {
        {"GET /a.php HTTP/1.1\r\n\r\n", "exact"},
        {"GET /b.php HTTP/1.1\r\n\r\n", "php"},
        {"GET /x.php HTTP/1.1\r\n\r\n", "php"},              // first registered pattern wins
        {"GET /b.php/y HTTP/1.1\r\n\r\n", "second pattern"}, // "$" anchors the first one
        {"GET /x.PHP HTTP/1.1\r\n\r\n", "x pattern"},
        {"GET /y.PHP HTTP/1.1\r\n\r\n", "default"},
        {"GET /dup HTTP/1.1\r\n\r\n", "second"},
        {"GET /head-only HTTP/1.1\r\n\r\n", "default"},
    };
    for (const Case& c : cases) {
        auto r = round_trip(table, c.request);
        EXPECT_EQ(r.body, c.body) << c.request;
    }
    // HEAD has only its exact route: no default and no pattern.
    auto head = round_trip(table, "HEAD /b.php HTTP/1.1\r\n\r\n");
    // The exact route marks HEAD as present, so the lookup runs to its end and finds nothing,
    // rather than stopping at the first test.
    EXPECT_EQ(head.status_line, "HTTP/1.1 403 FORBIDDEN");
}

TEST(RouteTableTest, InterceptorsRunInOrderAroundTheHandler) {
    RouteTable table;
    std::vector<std::string> seen;
    // A lambda with one parameter selects the Interceptor overload, which add_pre_interceptor
    // wraps to ignore the context.
    table.add_pre_interceptor([&](http::Request& r) {
        seen.push_back("pre1 " + r.path);
        // Only "/rewritten" has a route, so an "ok" body proves that the lookup uses the path left
        // by the pre-interceptors.
        r.path = "/rewritten";
    });
    table.add_pre_interceptor([&](http::Request& r) { seen.push_back("pre2 " + r.path); });
    table.add_route(http::Method::Get, std::string("/rewritten"), [&](http::Request& r) {
        seen.push_back("handler");
        return r.respond_bytes("ok");
    });
    // Seeing 200 here shows that the status is already settled when the post-interceptors run.
    table.add_post_interceptor([&](http::Request& r) { seen.push_back("post1 " + std::to_string(r.status)); });
    table.add_post_interceptor([&](http::Request&) { seen.push_back("post2"); });
    auto r = round_trip(table, "GET /orig HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(seen, (std::vector<std::string>{"pre1 /orig", "pre2 /rewritten", "handler", "post1 200", "post2"}));
}

TEST(RouteTableTest, TableAnswers403And500ItselfAndStillLogs) {
    RouteTable table = file_server_table();
    table.add_route(http::Method::Get, std::string("/boom"), [](http::Request& r) -> std::expected<void, std::string> {
        // Set before failing without an answer, so that the last exchange can look for it on the
        // table's 500 page.
        r.set_header("X-Handler", "ran");
        return std::unexpected("boom");
    });
    struct Case {
        std::string request;
        std::string status_line;
        std::string console;
        std::string stderr_text;
    };
    // Only the failed handler writes to standard error; a missing handler is an ordinary 403 and
    // leaves it empty.
    const Case cases[] = {
        {"PUT /x HTTP/1.1\r\n\r\n", "HTTP/1.1 403 FORBIDDEN", "PUT /x 403 FORBIDDEN\n", ""},
        {"OPTIONS * HTTP/1.1\r\n\r\n", "HTTP/1.1 403 FORBIDDEN", "OPTIONS * 403 FORBIDDEN\n", ""},
        {"GET /boom HTTP/1.1\r\n\r\n", "HTTP/1.1 500 INTERNAL SERVER ERROR", "GET /boom 500 INTERNAL SERVER ERROR\n",
         "ERROR: boom\n"},
    };
    TempRoot root;
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto r = round_trip(table, c.request);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status_line, c.status_line) << c.request;
        EXPECT_EQ(r.headers["Content-Type"], "text/html") << c.request;
        EXPECT_EQ(r.headers["Accept-Ranges"], "bytes") << c.request;
        EXPECT_EQ(r.headers["Content-Length"], std::to_string(r.body.size())) << c.request;
        // "HTTP/1.1 " takes nine characters, so index 9 is the first digit of the status: '4'
        // selects the 403 page, anything else the 500 page.
        EXPECT_EQ(r.body, http::error_page_for(c.status_line[9] == '4' ? 403 : 500)) << c.request;
        EXPECT_EQ(out, c.console) << c.request;
        EXPECT_EQ(err, c.stderr_text) << c.request;
    }
    // Headers the failing handler set stay in place.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The answers in the loop are gone by now, so the failing request is sent once more. Its
    // output is captured only to keep it out of the test's own.
    auto r = round_trip(table, "GET /boom HTTP/1.1\r\n\r\n");
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.headers["X-Handler"], "ran");
}

TEST(RouteTableTest, RemovedDefaultsAreAnsweredLikeAMethodWithoutHandler) {
    RouteTable table = file_server_table();
    // Removes one method's default at a time; the GET and HEAD rows below show that the others
    // still work.
    table.remove_default_handler(http::Method::Post);
    table.remove_default_handler(http::Method::Delete);
    TempRoot root;
    root.write("kept.txt", "kept");
    struct Case {
        std::string request;
        std::string status_line;
    };
    // One POST aims at an existing file and one at a new name, so both overwriting and creating
    // would show in the checks after the loop.
    const Case cases[] = {
        {"POST /kept.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nnew", "HTTP/1.1 403 FORBIDDEN"},
        {"POST /fresh.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nnew", "HTTP/1.1 403 FORBIDDEN"},
        {"DELETE /kept.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 403 FORBIDDEN"},
        {"GET /kept.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"HEAD /kept.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        auto r = round_trip(table, c.request);
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.status_line, c.status_line) << c.request;
        // The successful rows have other bodies, and HEAD has none, so only refusals are compared
        // with the error page.
        if (c.status_line.ends_with("FORBIDDEN")) {
            EXPECT_EQ(r.body, http::error_page_for(403)) << c.request;
        }
    }
    // Read after the loop, so this covers the refused POST and the refused DELETE together.
    EXPECT_EQ(root.read("kept.txt"), "kept");
    EXPECT_FALSE(root.exists("fresh.txt"));
}

// A body the connection cannot delimit is answered by the table with the
// framing's status before any handler runs: nothing is stored, nothing after
// it is read.
TEST(RouteTableTest, InvalidBodyFramingIsAnsweredBeforeAnyHandler) {
    RouteTable table = file_server_table();
    int handled = 0;
    // Only POST has a route for "/x". The rows with other methods and paths show that the framing
    // decides even where this handler could not be chosen.
    table.add_route(http::Method::Post, std::string("/x"), [&](http::Request& r) {
        ++handled;
        return r.respond_bytes("handled");
    });
    struct Case {
        std::string request;
        std::uint16_t status; // 0: the handler answers
        std::string console;
    };
    // Unknown transfer codings give 501 and an unsupported version 505. Contradictory or malformed
    // framing gives 400: two different lengths, a length beside chunked, a folded header line, a
    // bare CR. The last two rows are well-formed and must reach the handler, so the test would
    // notice a table that refuses everything.
    const Case cases[] = {
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "POST /x 501 NOT IMPLEMENTED\n"},
        {"POST /x HTTP/1.1\r\ntransfer-encoding: chunked, chunked\r\n\r\n", 400, "POST /x 400 BAD REQUEST\n"},
        {"POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, "POST /x 400 BAD REQUEST\n"},
        {"POST /x HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\n", 400, "POST /x 400 BAD REQUEST\n"},
        {"POST /x HTTP/1.1\r\nHost: a\r\n Content-Length: 5\r\n\r\n", 400, "POST /x 400 BAD REQUEST\n"},
        {"PUT /none HTTP/1.1\r\nContent-Length: 1, 2\r\n\r\n", 400, "PUT /none 400 BAD REQUEST\n"},
        {"GET /missing HTTP/1.1\r\nTransfer-Encoding: x\r\n\r\n", 501, "GET /missing 501 NOT IMPLEMENTED\n"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n", 400,
         "POST /x 400 BAD REQUEST\n"},
        {"POST /x HTTP/2.0\r\nContent-Length: 2\r\n\r\nab", 505, "POST /x 505 HTTP VERSION NOT SUPPORTED\n"},
        {"POST /x HTTP/1.1\r\nX: a\rb\r\nContent-Length: 2\r\n\r\nab", 400, "POST /x 400 BAD REQUEST\n"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0, "POST /x 200 OK\n"},
        {"POST /x HTTP/1.1\r\ncontent-length: 2\r\n\r\nab", 0, "POST /x 200 OK\n"},
    };
    TempRoot root;
    for (const Case& c : cases) {
        // Reset for each case, so the count below concerns a single request.
        handled = 0;
        ::testing::internal::CaptureStdout();
        auto r = round_trip(table, c.request);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.console) << c.request;
        if (c.status == 0) {
            EXPECT_EQ(handled, 1) << c.request;
            EXPECT_EQ(r.body, "handled") << c.request;
            // A well-framed request must not pick up the "Connection: close" that the refusals
            // carry.
            EXPECT_EQ(r.headers.count("Connection"), 0u) << c.request;
            continue;
        }
        EXPECT_EQ(handled, 0) << c.request;
        // The expected line is rebuilt from the number, so a case needs to give only its status.
        EXPECT_EQ(r.status_line, "HTTP/1.1 " + std::to_string(c.status) + " " +
                                     std::string(http::reason_phrase(c.status)))
            << c.request;
        EXPECT_EQ(r.headers["Connection"], "close") << c.request;
        EXPECT_EQ(r.headers["Content-Type"], "text/html") << c.request;
        EXPECT_EQ(r.headers["Accept-Ranges"], "bytes") << c.request;
        EXPECT_EQ(r.body, http::error_page_for(c.status)) << c.request;
        EXPECT_TRUE(r.close_connection) << c.request;
        // Holds also for the rows that do send "ab" after the headers: refusing must leave those
        // bytes unread.
        EXPECT_FALSE(r.body_consumed) << c.request;
    }
    ::testing::internal::CaptureStdout();
    // The refusal keeps its status and headers for HEAD, but the page itself is left out.
    auto head = round_trip(table, "HEAD /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n");
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(head.status_line, "HTTP/1.1 501 NOT IMPLEMENTED");
    EXPECT_EQ(head.headers["Connection"], "close");
    EXPECT_EQ(head.body, "");
}

// A check that refuses a request answers it with its status and the error
// page instead of the handler; the checks run in order after the
// pre-interceptors, the first refusal wins, and the post-interceptors still
// log the request.
TEST(RouteTableTest, RequestChecksRefuseBeforeTheHandler) {
    RouteTable table = file_server_table();
    int handled = 0;
    // Each check adds its name when called, so the vector shows both the order of the calls and
    // where they stopped.
    std::vector<std::string> order;
    table.add_route(http::Method::Get, std::string("/x"), [&](http::Request& r) {
        ++handled;
        return r.respond_bytes("handled");
    });
    table.add_request_check([&](const http::Request& r) -> std::uint16_t {
        order.push_back("first");
        return r.headers.contains("X-First") ? 401 : 0;
    });
    table.add_request_check([&](const http::Request& r) -> std::uint16_t {
        order.push_back("second");
        return r.headers.contains("X-Second") ? 404 : 0;
    });
    struct Case {
        std::string request;
        std::uint16_t status; // 0: the handler answers
        std::vector<std::string> order;
    };
    // With both headers present the answer is 401, not 404, and "second" is missing from the list:
    // the first refusal ends the loop in first_refusal.
    const Case cases[] = {
        {"GET /x HTTP/1.1\r\n\r\n", 0, {"first", "second"}},
        {"GET /x HTTP/1.1\r\nX-Second: 1\r\n\r\n", 404, {"first", "second"}},
        {"GET /x HTTP/1.1\r\nX-First: 1\r\nX-Second: 1\r\n\r\n", 401, {"first"}},
        {"HEAD /x HTTP/1.1\r\nX-First: 1\r\n\r\n", 401, {"first"}},
        // An unframeable request is answered before any check.
        {"GET /x HTTP/1.1\r\nX-First: 1\r\nContent-Length: z\r\n\r\n", 400, {}},
    };
    TempRoot root;
    for (const Case& c : cases) {
        handled = 0;
        // Emptied for each case; otherwise the names from earlier requests would pile up.
        order.clear();
        ::testing::internal::CaptureStdout();
        auto r = round_trip(table, c.request);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(order, c.order) << c.request;
        // Besides the status, this shows that a refused request never entered the handler.
        EXPECT_EQ(handled, c.status == 0 ? 1 : 0) << c.request;
        const std::uint16_t status = c.status == 0 ? 200 : c.status;
        // The text before the first space, such as "HEAD" from "HEAD /x HTTP/1.1"; it serves for
        // the console line and for the body check.
        const std::string method = c.request.substr(0, c.request.find(' '));
        // The console line comes from a post-interceptor, so a match shows that refused requests
        // are logged with the status they were given.
        EXPECT_EQ(out, method + " /x " + std::to_string(status) + " " + std::string(http::reason_phrase(status)) + "\n")
            << c.request;
        if (c.status == 0) {
            EXPECT_EQ(r.body, "handled") << c.request;
            continue;
        }
        EXPECT_EQ(r.headers["Accept-Ranges"], "bytes") << c.request;
        EXPECT_EQ(r.headers["Content-Type"], "text/html") << c.request;
        // Compared with the page's size and not with the received body, because a HEAD answer
        // announces the length without sending the page.
        EXPECT_EQ(r.headers["Content-Length"], std::to_string(http::error_page_for(c.status).size())) << c.request;
        EXPECT_EQ(r.body, method == "HEAD" ? "" : http::error_page_for(c.status)) << c.request;
    }
}

// RFC 9110 9.3.2: an answer to HEAD never carries content. An error page sent
// after a HEAD would be read by a kept-alive client as the start of the next
// answer.
TEST(RouteTableTest, HeadErrorAnswerCarriesNoBody) {
    RouteTable table = file_server_table();
    table.add_route(http::Method::Head, std::string("/boom"),
                    [](http::Request&) -> std::expected<void, std::string> { return std::unexpected("boom"); });
    // Has no routes at all, so HEAD gets the table's own 403.
    RouteTable no_head;
    struct Case {
        const RouteTable* table;
        std::string request;
        std::uint16_t status;
    };
    // The rows reach the error page by different ways: a failing handler, a path that leads out of
    // the root, an If-Match that does not fit the existing file, and a lookup without result.
    const Case cases[] = {
        {&table, "HEAD /boom HTTP/1.1\r\n\r\n", 500},
        {&table, "HEAD /../outside HTTP/1.1\r\n\r\n", 500},
        {&table, "HEAD /a.txt HTTP/1.1\r\nIf-Match: \"other\"\r\n\r\n", 412},
        {&no_head, "HEAD /a.txt HTTP/1.1\r\n\r\n", 403},
    };
    TempRoot root;
    root.write("a.txt", "A");
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto r = round_trip(*c.table, c.request);
        (void)::testing::internal::GetCapturedStdout();
        (void)::testing::internal::GetCapturedStderr();
        // Characters 9 to 11 of the status line are the three digits of the status.
        EXPECT_EQ(r.status_line.substr(9, 3), std::to_string(c.status)) << c.request;
        EXPECT_EQ(r.headers["Content-Type"], "text/html") << c.request;
        EXPECT_EQ(r.headers["Content-Length"], std::to_string(http::error_page_for(c.status).size())) << c.request;
        // Together with the length check above: the header still gives the page's full size, yet
        // no byte of it may follow.
        EXPECT_EQ(r.body, "") << c.request;
    }
}

} // namespace
} // namespace brenvale::handler
