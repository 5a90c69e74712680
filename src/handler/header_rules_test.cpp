/*
 * Tests the header rules at two levels: the name and value check called directly, and whole
 * requests sent through a file server table built with rules. The request tests write files into a
 * temporary root, send raw HTTP text and compare the status line and headers that come back. They
 * cover which answers take rules, how several matching rules combine, conditional requests, and a
 * table without rules.
 */
#include "handler/header_rules.hpp"

#include "handler/file_server.hpp"
#include "testing/exchange.hpp"
#include "testing/temp_root.hpp"
#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvale::handler {
namespace {

using testing::Response;
using testing::TempRoot;

// Builds a rule from pattern text, so that tests can state rules as literals; a pattern that does
// not compile is reported with its text.
HeaderRule rule(std::string_view pattern, std::vector<std::pair<std::string, std::string>> set) {
    auto compiled = regex::compile(pattern);
    EXPECT_TRUE(compiled) << pattern;
    return HeaderRule{std::move(*compiled), std::move(set)};
}

// The accepted rows mark the edges of the check: an empty value, a tab and bytes above 0x7F all
// pass in a value, while the same UTF-8 bytes are refused in a name. Framing headers are tried in
// several letter cases because field names ignore case.
TEST(HeaderRules, CheckRuleHeaderRefusesWhatWouldBreakTheAnswer) {
    // The value is a view so that the NUL row can give its length of 3; built from the bare
    // literal it would end at the NUL and hold only "a", which is a valid value.
    struct Row {
        std::string_view name, value;
        std::string_view error; // "" when the header may be set
    };
    // clang-format off
    static constexpr Row rows[] = {
        {"Cache-Control",     "max-age=31536000, immutable", ""},
        {"X-Frame-Options",   "DENY",                        ""},
        {"X-Empty",           "",                            ""},
        {"X-Tab",             "a\tb",                        ""},
        {"X-Utf8",            "caf\xC3\xA9",                 ""},
        {"",                  "x",                           "Invalid header name"},
        {"Cache Control",     "x",                           "Invalid header name"},
        {"Cache-Control:",    "x",                           "Invalid header name"},
        {"X-\xC3\xA9",        "x",                           "Invalid header name"},
        {"X-A",               "a\r\nSet-Cookie: b",          "Invalid header value"},
        {"X-A",               "a\nb",                        "Invalid header value"},
        {"X-A",               std::string_view("a\0b", 3),   "Invalid header value"},
        {"X-A",               "a\x7F",                       "Invalid header value"},
        {"Content-Length",    "0",                           "Header is set by the server"},
        {"content-length",    "0",                           "Header is set by the server"},
        {"Transfer-Encoding", "chunked",                     "Header is set by the server"},
        {"Content-Range",     "bytes 0-1/2",                 "Header is set by the server"},
        {"CONNECTION",        "close",                       "Header is set by the server"},
    };
    // clang-format on
    for (const Row& row : rows) {
        // The error is read only when the check failed; success is compared as the empty string.
        auto checked = check_rule_header(row.name, row.value);
        EXPECT_EQ(checked ? "" : checked.error(), row.error) << '"' << row.name << "\": \"" << row.value << '"';
    }
}

// GoogleTest builds a new fixture for each test, so files and cached descriptors of one test do
// not reach another.
class HeaderRulesTest : public ::testing::Test {
protected:
    // Sends one raw request through the table and returns the parsed answer. Standard output is
    // captured and dropped around the call, which keeps the request log out of the test output.
    Response ask(const std::string& request_text) {
        ::testing::internal::CaptureStdout();
        Response r = testing::round_trip(table_, request_text);
        (void)::testing::internal::GetCapturedStdout();
        return r;
    }

    // Declared before the table, so it is destroyed after it: the table and its open files go
    // first.
    TempRoot root_;
    // The second pattern asks for exactly eight hex digits between dots, so "app.0123abcd.js"
    // matches and "app.js" does not.
    RouteTable table_ = file_server_table({}, {
        rule("\\.html$", {{"Cache-Control", "no-cache"}}),
        rule("^/assets/.*\\.[0-9a-f]{8,8}\\.(js|css)$",
             {{"Cache-Control", "max-age=31536000, immutable"}, {"X-Asset", "hashed"}}),
        // A later rule wins over an earlier one for the same name in any case.
        rule("^/assets/legacy", {{"cache-control", "no-store"}}),
    });
};

// Rules apply to answers with the file's content (200, 206, and HEAD alike),
// matched against the path the file was answered for, and to nothing else.
TEST_F(HeaderRulesTest, FileAnswersTakeTheMatchingRulesInOrder) {
    root_.write("index.html", "<p>home</p>");
    root_.write("page.html", "<p>page</p>");
    // Requested below as "/about": the "\.html$" rule can match only if it sees the path after the
    // extension fallback has changed it.
    root_.write("about.html", "<p>about</p>");
    root_.write("assets/app.0123abcd.js", "js");
    root_.write("assets/app.js", "js");
    // Matches both asset rules: the second sets Cache-Control and X-Asset, then the third replaces
    // Cache-Control with "no-store" and leaves X-Asset at "hashed".
    root_.write("assets/legacy.89abcdef.css", "css");
    // Contains ".html" but does not end with it, so the "$" in the first rule must keep it out.
    root_.write("assets/page.html.txt", "not html");
    // A directory whose name matches the first rule: its index page must still come back without
    // the header.
    root_.mkdir("docs.html");
    struct Row {
        std::string request;
        std::string status_line;
        std::string cache_control; // "-": none
        std::string asset;         // "-": none
    };
    // clang-format off
    const Row rows[] = {
        {"GET /page.html HTTP/1.1\r\n\r\n",                         "HTTP/1.1 200 OK",              "no-cache",                    "-"},
        {"HEAD /page.html HTTP/1.1\r\n\r\n",                        "HTTP/1.1 200 OK",              "no-cache",                    "-"},
        {"GET /page.html HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n",     "HTTP/1.1 206 PARTIAL CONTENT", "no-cache",                    "-"},
        {"GET /about HTTP/1.1\r\n\r\n",                             "HTTP/1.1 200 OK",              "no-cache",                    "-"}, // served as about.html
        {"GET / HTTP/1.1\r\n\r\n",                                  "HTTP/1.1 200 OK",              "no-cache",                    "-"}, // served as /index.html
        {"GET /assets/app.0123abcd.js HTTP/1.1\r\n\r\n",            "HTTP/1.1 200 OK",              "max-age=31536000, immutable", "hashed"},
        {"GET /assets/app.js HTTP/1.1\r\n\r\n",                     "HTTP/1.1 200 OK",              "-",                           "-"},
        {"GET /assets/legacy.89abcdef.css HTTP/1.1\r\n\r\n",        "HTTP/1.1 200 OK",              "no-store",                    "hashed"},
        {"GET /assets/page.html.txt HTTP/1.1\r\n\r\n",              "HTTP/1.1 200 OK",              "-",                           "-"},
        {"GET /PAGE.HTML HTTP/1.1\r\n\r\n",                         "HTTP/1.1 404 NOT FOUND",       "-",                           "-"},
        {"GET /missing.html HTTP/1.1\r\n\r\n",                      "HTTP/1.1 404 NOT FOUND",       "-",                           "-"},
        {"GET /page.html HTTP/1.1\r\nRange: bytes=50-60\r\n\r\n",   "HTTP/1.1 416 REQUESTED RANGE NOT SATISFIABLE", "-",           "-"},
        {"GET /docs.html HTTP/1.1\r\n\r\n",                         "HTTP/1.1 200 OK",              "-",                           "-"}, // an index page
        {"POST /new.html HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",   "HTTP/1.1 200 OK",              "-",                           "-"},
    };
    // clang-format on
    for (const Row& row : rows) {
        Response r = ask(row.request);
        EXPECT_EQ(r.status_line, row.status_line) << row.request;
        // The legacy rule spells the name in lower case, so either spelling is accepted here; the
        // line count below makes sure that only one is present.
        EXPECT_EQ(r.headers.contains("Cache-Control")   ? r.headers["Cache-Control"]
                  : r.headers.contains("cache-control") ? r.headers["cache-control"]
                                                        : "-",
                  row.cache_control)
            << row.request;
        EXPECT_EQ(r.headers.contains("X-Asset") ? r.headers["X-Asset"] : "-", row.asset) << row.request;
        // One line per header name, whatever the rules' spelling.
        std::string head = r.raw.substr(0, r.raw.find("\r\n\r\n") + 2);
        // The head keeps its last CRLF and is lowered as a whole, so a search for CRLF plus
        // "cache-control:" finds the header at the start of a line in any spelling.
        for (char& c : head)
            c = text::to_lower_ascii(c);
        std::size_t lines = 0;
        for (std::size_t p = head.find("\r\ncache-control:"); p != std::string::npos;
             p = head.find("\r\ncache-control:", p + 1))
            ++lines;
        // A second line would mean that a later rule added its header beside the earlier one
        // instead of replacing it.
        EXPECT_EQ(lines, row.cache_control == "-" ? 0u : 1u) << row.request << r.raw;
    }
}

// A 304 carries the rules' headers as the 200 it stands for would, so that a
// cache renewing its entry learns the same freshness (RFC 9110 15.4.5); a 412
// takes none.
TEST_F(HeaderRulesTest, NotModifiedTakesTheRulesPreconditionFailedDoesNot) {
    root_.write("page.html", "<p>page</p>");
    Response full = ask("GET /page.html HTTP/1.1\r\n\r\n");
    // Fatal, because the rows below are built from this tag and would prove nothing without it.
    ASSERT_TRUE(full.headers.contains("ETag")) << full.raw;
    const std::string tag = full.headers["ETag"];
    struct Row {
        std::string headers;
        std::string status_line;
        std::string cache_control; // "-": none
    };
    // The first two rows differ only in the letter case of the field name, which must not matter.
    // The third names a tag that is not the file's, so the precondition fails with 412.
    const Row rows[] = {
        {"If-None-Match: " + tag + "\r\n", "HTTP/1.1 304 NOT MODIFIED", "no-cache"},
        {"if-none-match: " + tag + "\r\n", "HTTP/1.1 304 NOT MODIFIED", "no-cache"},
        {"If-Match: \"other\"\r\n", "HTTP/1.1 412 PRECONDITION FAILED", "-"},
    };
    for (const Row& row : rows) {
        for (const char* method : {"GET", "HEAD"}) {
            // Each row's header text ends its own line, so the final CRLF is the empty line that
            // closes the request.
            Response r = ask(std::string(method) + " /page.html HTTP/1.1\r\n" + row.headers + "\r\n");
            EXPECT_EQ(r.status_line, row.status_line) << method << " " << row.headers;
            EXPECT_EQ(r.headers.contains("Cache-Control") ? r.headers["Cache-Control"] : "-", row.cache_control)
                << method << " " << row.headers << r.raw;
        }
    }
}

// Compares two ways to end up with no header: an empty rule list, for which the table keeps a null
// pointer, and a list whose only pattern, "\.css$", does not match "/page.html".
TEST(HeaderRulesNone, WithoutRulesFileAnswersAreUnchanged) {
    TempRoot root;
    root.write("page.html", "<p>page</p>");
    RouteTable with_none = file_server_table();
    RouteTable with_other = file_server_table({}, {rule("\\.css$", {{"Cache-Control", "no-cache"}})});
    ::testing::internal::CaptureStdout();
    Response a = testing::round_trip(with_none, "GET /page.html HTTP/1.1\r\n\r\n");
    Response b = testing::round_trip(with_other, "GET /page.html HTTP/1.1\r\n\r\n");
    (void)::testing::internal::GetCapturedStdout();
    // The whole raw answers are compared, so a change in any header or in the body would show, not
    // just in Cache-Control.
    EXPECT_EQ(a.raw, b.raw);
    // Equality alone would also hold if both answers carried the header, so its absence is checked
    // too.
    EXPECT_FALSE(a.headers.contains("Cache-Control")) << a.raw;
}

} // namespace
} // namespace brenvale::handler
