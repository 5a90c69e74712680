/*
 * Tests the request checks from the inside out: authority parsing, origin comparison, the
 * cross-site decision, loopback recognition, and then the closure that loopback_host_check
 * returns. These are tables of inputs and expected results, with requests parsed from raw text so
 * that header lookup takes part. The last test sends whole exchanges through the file server's
 * route table and then inspects the files, which shows that the check is installed there and acts
 * before a write.
 */
#include "handler/request_checks.hpp"

#include "handler/file_server.hpp"
#include "http/response.hpp"
#include "testing/exchange.hpp"
#include "testing/parse.hpp"
#include "testing/temp_root.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvale::handler {
namespace {

using testing::TempRoot;

// Parses a raw request head and hands the result over by move; the text must end with the blank
// line that closes the headers.
http::Request parsed(const std::string& text) {
    auto r = testing::parse_request(text);
    EXPECT_TRUE(r.has_value()) << text;
    return std::move(*r);
}

// "host|port", "host|-" without a port, or "invalid".
std::string shown(const std::optional<Authority>& a) {
    if (!a)
        return "invalid";
    // Flattening host and port into one string lets a row state both at once; "-" keeps an absent
    // port distinct from port 0, which prints as "0".
    return std::string(a->host) + "|" + (a->port ? std::to_string(*a->port) : "-");
}

TEST(AuthorityTest, HostAndOptionalPort) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The invalid rows fail at different steps. "h:65536" has five digits but exceeds the range,
    // "h:123456" is stopped by its length before any digit is read, and "h 80" has no colon, so
    // the space is judged as part of the name. "[::1]x" has text after the bracket that does not
    // begin with a colon. The host keeps its letter case and trailing dot, since parsing does not
    // normalize.
    const Case cases[] = {
        {"localhost", "localhost|-"},
        {"localhost:8080", "localhost|8080"},
        {"LocalHost:80", "LocalHost|80"},
        {"127.0.0.1:0", "127.0.0.1|0"},
        {"files.example.", "files.example.|-"},
        {"h:", "h|-"}, // an empty port is no port
        {"h:65535", "h|65535"},
        {"h:00080", "h|80"},
        {"[::1]", "::1|-"},
        {"[::1]:8080", "::1|8080"},
        {"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1|1"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example|-"},
        {"a%2eb", "a%2eb|-"},
        {"", "invalid"},
        {":80", "invalid"},
        {"h:65536", "invalid"},
        {"h:123456", "invalid"},
        {"h:8o", "invalid"},
        {"h:-1", "invalid"},
        {"h:80:80", "invalid"},
        {"h 80", "invalid"},
        {"h/x", "invalid"},
        {"user@h", "invalid"},
        {"::1", "invalid"}, // an IPv6 literal needs its brackets
        {"[::1", "invalid"},
        {"[]", "invalid"},
        {"[::1]x", "invalid"},
        {"[::1]:x", "invalid"},
        {"[g::1]", "invalid"},
        {"b\xc3\xbc.example", "invalid"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(parse_authority(c.text)), c.expected) << c.text;
}

TEST(SameOriginTest, HostAndPortWithSchemeDefaults) {
    struct Case {
        std::string origin;
        std::string host;
        bool same;
    };
    const Case cases[] = {
        {"http://h", "h", true},
        {"http://h", "h:80", true},
        {"http://h:80", "h", true},
        {"http://h:8080", "h:8080", true},
        {"http://H.Example", "h.example", true},
        {"HTTP://h", "h", true},
        {"https://h", "h", true}, // TLS ended by a proxy in front
        {"https://h", "h:443", true},
        {"https://h:8443", "h:8443", true},
        {"http://[::1]:8080", "[::1]:8080", true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"http://h", "h:8080", false},
        {"http://h:8080", "h", false},
        {"http://h:8081", "h:8080", false},
        {"http://h", "h:443", false},
        {"https://h", "h:80", false},
        {"http://other", "h", false},
        {"http://h.evil", "h", false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"http://localhost:8080", "127.0.0.1:8080", false},
        {"ftp://h", "h", false}, // no known default port
        {"ftp://h:21", "h:21", true},
        {"null", "h", false},
        {"", "h", false},
        {"http://", "h", false},
        {"http://h/", "h", false},
        {"http://h", "", false},
        {"http://h", "h:x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(same_origin(c.origin, c.host), c.same) << c.origin << " vs Host " << c.host;
}

TEST(CrossSiteWriteTest, BrowserMarksDecideForPostAndDeleteOnly) {
    struct Case {
        std::string method;
        // Each line carries its own CRLF, so the loop needs to add only the final blank line.
        std::string headers; // header lines of the request
        bool cross_site;
    };
    // The rows follow the order of the decision: method first, then Sec-Fetch-Site, then Origin
    // against Host. An unknown or empty Sec-Fetch-Site counts as cross-site, because two values
    // pass and everything else is refused. The row with Origin but no Host is a refusal as well.
    // GET, HEAD and PUT come out false whatever their headers say.
    const Case cases[] = {
        {"POST", "", false}, // curl, wget, scripts
        {"POST", "Host: h:8080\r\n", false},
        {"POST", "Host: h:8080\r\nSec-Fetch-Site: same-origin\r\n", false},
        {"POST", "Host: h:8080\r\nSec-Fetch-Site: none\r\n", false},
        {"POST", "Host: h:8080\r\nSec-Fetch-Site: same-site\r\n", true},
        {"POST", "Host: h:8080\r\nSec-Fetch-Site: cross-site\r\n", true},
        {"DELETE", "Host: h:8080\r\nSec-Fetch-Site: cross-site\r\n", true},
        {"POST", "Host: h:8080\r\nSec-Fetch-Site: something-new\r\n", true},
        {"POST", "Host: h:8080\r\nSec-Fetch-Site: \r\n", true},
        // Sec-Fetch-Site is the browser's own account and wins over Origin.
        {"POST", "Host: h:8080\r\nOrigin: http://h:8080\r\nSec-Fetch-Site: cross-site\r\n", true},
        {"POST", "Host: h:8080\r\nOrigin: http://other:8080\r\nSec-Fetch-Site: same-origin\r\n", false},
        {"POST", "Host: h:8080\r\nOrigin: http://h:8080\r\n", false},
        {"POST", "Host: h\r\nOrigin: http://h\r\n", false},
        {"POST", "Host: h:8080\r\nOrigin: http://h:8081\r\n", true},
        {"POST", "Host: h:8080\r\nOrigin: http://evil.example\r\n", true},
        // Field names in any case, as an HTTP/2 front proxy forwards them.
        {"POST", "host: h:8080\r\norigin: http://evil.example\r\n", true},
        {"POST", "HOST: h:8080\r\nsec-fetch-site: cross-site\r\n", true},
        {"DELETE", "Host: h:8080\r\nOrigin: null\r\n", true},
        {"POST", "Origin: http://h:8080\r\n", true}, // nothing to compare with
        {"GET", "Host: h:8080\r\nSec-Fetch-Site: cross-site\r\n", false},
        {"HEAD", "Host: h:8080\r\nOrigin: http://evil.example\r\n", false},
        {"PUT", "Host: h:8080\r\nSec-Fetch-Site: cross-site\r\n", false}, // answered 403 for want of a handler
    };
    for (const Case& c : cases) {
        // With no header lines this gives the request line followed directly by the blank line,
        // still a complete head.
        const std::string text = c.method + " /f.txt HTTP/1.1\r\n" + c.headers + "\r\n";
        EXPECT_EQ(is_cross_site_write(parsed(text)), c.cross_site) << text;
    }
}

TEST(LoopbackHostTest, LoopbackNamesAndLiterals) {
    struct Case {
        std::string host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"localhost.", true},
        {"app.localhost", true},
        {"a.b.LocalHost", true},
        {"app.localhost.", true},
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"127.255.255.255", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true},
        {"notlocalhost", false},
        {"localhost.evil", false},
        {".localhost", false},
        {"localhost..", false},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"0.0.0.0", false},
        {"10.0.0.1", false},
        {"127.0.0.1.evil", false},
        {"127.1", false},
        {"2130706433", false},
        {"0x7f.0.0.1", false},
        {"::", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"evil.example", false},
        {"", false},
        {std::string(100, '1'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(LoopbackHostTest, CheckRefusesOtherHostsUnlessAllowed) {
    // The second name has capitals and a trailing dot, so the "nas.local" row passes only if both
    // are disregarded on the allowed side too.
    const RequestCheck check = loopback_host_check({"files.example", "NAS.local."});
    struct Case {
        std::string headers;
        // What the closure returns: 0 lets the request go on, 403 refuses it.
        std::uint16_t status;
    };
    // An allowed name matches whole, so "sub.files.example" and "files.example.evil" are both
    // refused, while its port is free. "localhost:99999" starts with a loopback name but its port
    // is out of range, so the parse fails and the request is refused. In "localhost, evil.example"
    // the comma is a legal name character; the space is what breaks the parse.
    const Case cases[] = {
        {"", 0}, // no Host: an HTTP/1.0 client or a script
        {"Host: \r\n", 0},
        {"Host: localhost:8080\r\n", 0},
        {"Host: 127.0.0.1:8080\r\n", 0},
        {"Host: [::1]:8080\r\n", 0},
        {"Host: preview.localhost\r\n", 0},
        {"Host: files.example\r\n", 0},
        {"Host: FILES.example:9000\r\n", 0},
        {"Host: files.example.:80\r\n", 0},
        {"Host: nas.local\r\n", 0},
        {"Host: evil.example\r\n", 403},
        {"host: evil.example\r\n", 403},
        {"Host: evil.example:8080\r\n", 403},
        {"Host: files.example.evil\r\n", 403},
        {"Host: sub.files.example\r\n", 403},
        {"Host: 192.168.1.20:8080\r\n", 403},
        {"Host: [::2]\r\n", 403},
        {"Host: localhost:99999\r\n", 403}, // not an authority
        {"Host: local host\r\n", 403},
        {"Host: localhost, evil.example\r\n", 403},
    };
    for (const Case& c : cases) {
        const std::string text = "GET / HTTP/1.1\r\n" + c.headers + "\r\n";
        EXPECT_EQ(check(parsed(text)), c.status) << text;
    }
}

// The file server's table refuses cross-site writes with 403 and the error
// page, before the upload or deletion handler touches the root.
TEST(CrossSiteWriteTest, FileServerTableRefusesWithoutTouchingTheRoot) {
    // One table and one root serve all the rows and the two writes after them, so the order of the
    // exchanges matters.
    RouteTable table = file_server_table();
    TempRoot root;
    // The content differs from the "new" that the POST rows send, so an overwrite would show in
    // the final read.
    root.write("kept.txt", "kept");
    struct Case {
        std::string request;
        std::string status_line;
    };
    // The GET carries the same cross-site mark as the first POST and still succeeds, which shows
    // that the method takes part in the decision.
    const Case cases[] = {
        {"POST /kept.txt HTTP/1.1\r\nHost: h\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 3\r\n\r\nnew",
         "HTTP/1.1 403 FORBIDDEN"},
        {"POST /fresh.txt HTTP/1.1\r\nHost: h\r\nOrigin: http://evil.example\r\nContent-Length: 3\r\n\r\nnew",
         "HTTP/1.1 403 FORBIDDEN"},
        {"DELETE /kept.txt HTTP/1.1\r\nHost: h\r\nSec-Fetch-Site: same-site\r\n\r\n", "HTTP/1.1 403 FORBIDDEN"},
        {"GET /kept.txt HTTP/1.1\r\nHost: h\r\nSec-Fetch-Site: cross-site\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        // Whatever the exchange prints is captured and dropped. GoogleTest permits one stdout
        // capture at a time, so each one must be collected before the next begins.
        auto r = testing::round_trip(table, c.request);
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.status_line, c.status_line) << c.request;
        // Only refusals have a fixed body to compare with; the GET row is judged by its status
        // line.
        if (c.status_line.ends_with("FORBIDDEN")) {
            EXPECT_EQ(r.body, http::error_page_for(403)) << c.request;
        }
    }
    // The status lines alone would not show that no handler ran, so the files are checked as well:
    // the old content is intact and the new file was not created.
    EXPECT_EQ(root.read("kept.txt"), "kept");
    EXPECT_FALSE(root.exists("fresh.txt"));

    // The same writes from the server's own pages, or from a client that
    // names no site, go through.
    ::testing::internal::CaptureStdout();
    // Uses the same path as the refused POST above, so the headers account for the different
    // outcome.
    auto same = testing::round_trip(table, "POST /fresh.txt HTTP/1.1\r\nHost: h:8080\r\nOrigin: http://h:8080\r\n"
                                           "Sec-Fetch-Site: same-origin\r\nContent-Length: 3\r\n\r\nnew");
    // Has neither Sec-Fetch-Site nor Origin, so is_cross_site_write returns false. It removes
    // kept.txt and therefore has to come after the checks that read that file.
    auto plain = testing::round_trip(table, "DELETE /kept.txt HTTP/1.1\r\nHost: h\r\n\r\n");
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(same.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(plain.status_line, "HTTP/1.1 200 OK");
    // Confirms that both permitted writes took effect on disk, the counterpart of the two checks
    // made after the refusals.
    EXPECT_EQ(root.read("fresh.txt"), "new");
    EXPECT_FALSE(root.exists("kept.txt"));
}

} // namespace
} // namespace brenvale::handler
