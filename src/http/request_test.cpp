#include "http/request.hpp"

#include "http/detail/loopback.hpp"
#include "os/working_directory.hpp"

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace brenvale::http {
namespace {

std::expected<Request, std::string> parse_text(std::string text) {
    return Request::parse(BufferedStream(HttpStream::memory(std::move(text))));
}

std::map<std::string, std::string> as_map(const HeaderMap& m) {
    std::map<std::string, std::string> out;
    for (const auto& e : m)
        out[e.name] = e.value;
    return out;
}

using Params = std::map<std::string, std::string>;

TEST(RequestParseTest, RequestLines) {
    struct Case {
        std::string input;
        std::string error; // empty: the parse succeeds
        Method method;
        std::string path;
        Params params;
        float version;
    };
    const Case cases[] = {
        {"GET /a%20b?x=1&y=%41 HTTP/1.1\r\n\r\n", "", Method::Get, "/a b", {{"x", "1"}, {"y", "A"}}, 1.1f},
        {"GET /a%20b?x=1&y=%41 HTTP/1.1\n\n", "", Method::Get, "/a b", {{"x", "1"}, {"y", "A"}}, 1.1f},
        {"  POST\t/up  HTTP/1.0  \r\n\r\n", "", Method::Post, "/up", {}, 1.0f},
        {"GET / HTTP/1.1 extra tokens\r\n\r\n", "", Method::Get, "/", {}, 1.1f},
        {"GET / 1.0\r\n\r\n", "", Method::Get, "/", {}, 1.0f},
        {"GET / HTTP/2\r\n\r\n", "", Method::Get, "/", {}, 2.0f},
        {"TRACE x HTTP/1.1\r\n", "", Method::Trace, "x", {}, 1.1f},
        {"GET /p?a=1&a=2 HTTP/1.1\r\n", "", Method::Get, "/p", {{"a", "2"}}, 1.1f},
        {"GET /p?flag HTTP/1.1\r\n", "", Method::Get, "/p", {{"flag", ""}}, 1.1f},
        {"GET /p?a=1& HTTP/1.1\r\n", "", Method::Get, "/p", {{"a", "1"}, {"", ""}}, 1.1f},
        {"GET /p?a=b=c HTTP/1.1\r\n", "", Method::Get, "/p", {{"a", "b=c"}}, 1.1f},
        {"GET /p?x=1?y=2 HTTP/1.1\r\n", "", Method::Get, "/p", {{"x", "1?y=2"}}, 1.1f},
        {"GET /p? HTTP/1.1\r\n", "", Method::Get, "/p", {{"", ""}}, 1.1f},
        {"GET /p?a=%26b HTTP/1.1\r\n", "", Method::Get, "/p", {{"a", "&b"}}, 1.1f},
        {"GET /a+b HTTP/1.1\r\n", "", Method::Get, "/a b", {}, 1.1f},
        {"GET /a%3Fb HTTP/1.1\r\n", "", Method::Get, "/a?b", {}, 1.1f},
        {"GET\xc2\xa0/nbsp\xe3\x80\x80HTTP/1.1\r\n", "", Method::Get, "/nbsp", {}, 1.1f},
        {"get / HTTP/1.1\r\n", "Couldn't parse request method \"get\"", {}, "", {}, 0},
        {"", "Couldn't parse request method \"\"", {}, "", {}, 0},
        {"   \r\n", "Couldn't parse request method \"\"", {}, "", {}, 0},
        {"GET /\r\n", "Could not parse HTTP Version", {}, "", {}, 0},
        {"GET / HTTP/x\r\n", "Could not parse HTTP Version", {}, "", {}, 0},
        {"GET / HTTP/1.1.1\r\n", "Could not parse HTTP Version", {}, "", {}, 0},
        {"GET / nan(x)\r\n", "Could not parse HTTP Version", {}, "", {}, 0},
        {"GET / 0x1\r\n", "Could not parse HTTP Version", {}, "", {}, 0},
        {"GET /%zz?a=%4 HTTP/1.1\r\n", "Missing byte after '%'", {}, "", {}, 0},
        {"GET /%zz HTTP/1.1\r\n", "122 is not a valid hex digit", {}, "", {}, 0},
        {"GET /%FF HTTP/1.1\r\n", "invalid utf-8 sequence of 1 bytes from index 1", {}, "", {}, 0},
        {"GET /\xff HTTP/1.1\r\n", "stream did not contain valid UTF-8", {}, "", {}, 0},
    };
    for (const Case& c : cases) {
        auto r = parse_text(c.input);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value()) << c.input;
            EXPECT_EQ(r.error(), c.error) << c.input;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error();
        EXPECT_EQ(r->method, c.method) << c.input;
        EXPECT_EQ(r->path, c.path) << c.input;
        EXPECT_EQ(as_map(r->params), c.params) << c.input;
        EXPECT_EQ(r->version, c.version) << c.input;
        EXPECT_EQ(r->status, 200) << c.input;
        EXPECT_TRUE(r->response_headers.empty()) << c.input;
    }
}

TEST(RequestParseTest, VersionForms) {
    struct Case {
        std::string token;
        bool ok;
        float value;
    };
    const Case cases[] = {
        {"HTTP/1.1", true, 1.1f},
        {"+1.5", true, 1.5f},
        {"-2", true, -2.0f},
        {"1e3", true, 1000.0f},
        {"1.E-2", true, 0.01f},
        {".5", true, 0.5f},
        {"5.", true, 5.0f},
        {"HTTP/HTTP/3", true, 3.0f},
        {"1e999", true, INFINITY},
        {"1e-999", true, 0.0f},
        {"INF", true, INFINITY},
        {"-Infinity", true, -INFINITY},
        {"", false, 0},
        {".", false, 0},
        {"1e", false, 0},
        {"1 .1", false, 0},
        {"++1", false, 0},
        {"nan(1)", false, 0},
        {"infin", false, 0},
        {"http/1.1", false, 0},
    };
    for (const Case& c : cases) {
        auto v = parse_version(c.token);
        ASSERT_EQ(v.has_value(), c.ok) << c.token;
        if (c.ok) {
            EXPECT_EQ(*v, c.value) << c.token;
        }
    }
    auto n = parse_version("NaN");
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(std::isnan(*n));
}

TEST(RequestParseTest, VersionFormatting) {
    struct Case {
        float value;
        std::string text;
    };
    const Case cases[] = {
        {1.1f, "1.1"},   {1.0f, "1.0"},     {2.0f, "2.0"},       {0.01f, "0.01"}, {1e20f, "100000000000000000000.0"},
        {-3.0f, "-3.0"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}, {NAN, "NaN"},    {0.1f, "0.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_version(c.value), c.text) << c.text;
}

TEST(RequestParseTest, HeaderLines) {
    auto r = parse_text("GET / HTTP/1.1\r\n"
                        "content-length: 5\r\n"
                        "Host : x\r\n"
                        "X-Time: 10:30:00\r\n"
                        "X: a: b\r\n"
                        "Cookie: one\r\n"
                        "Cookie: two\r\n"
                        "  Spaced:   value  \t\r\n"
                        "no colon here\r\n"
                        "   \r\n"
                        "After: blank\r\n\r\n");
    ASSERT_TRUE(r.has_value()) << r.error();
    Params expected = {{"content-length", "5"}, {"Host ", "x"},      {"X-Time", "10:30:00"}, {"X", "a: b"},
                       {"Cookie", "two"},       {"Spaced", "value"}, {"no colon here", ""}};
    EXPECT_EQ(as_map(r->headers), expected);
    EXPECT_EQ(r->content_length(), 0u);
}

TEST(RequestParseTest, HeadersEndAtEndOfStreamOrAnUnreadableLine) {
    auto closed = parse_text("GET / HTTP/1.1\r\nA: 1\r\nB: 2");
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(as_map(closed->headers), (Params{{"A", "1"}, {"B", "2"}}));

    auto bad = parse_text("GET / HTTP/1.1\r\nA: 1\r\nB: \xff\r\nC: 3\r\n\r\n");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(as_map(bad->headers), (Params{{"A", "1"}}));
}

TEST(RequestParseTest, HeadBoundsEndTheParse) {
    const std::string start = "GET / HTTP/1.1\r\n";
    struct Case {
        std::string input;
        bool ok;
    };
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += "H" + std::to_string(i) + ": v\r\n";
    std::string big_head;
    for (int i = 0; i < 9; ++i)
        big_head += "H" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
    const Case cases[] = {
        {"GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", false},
        {"GET /" + std::string(8000, 'a') + " HTTP/1.1\r\n\r\n", true},
        {start + "X: " + std::string(8200, 'b') + "\r\n\r\n", false},
        {start + many + "\r\n", true},
        {start + many + "One: more\r\n\r\n", false},
        {start + big_head + "\r\n", false},
    };
    for (const Case& c : cases) {
        auto r = parse_text(c.input);
        EXPECT_EQ(r.has_value(), c.ok) << c.input.substr(0, 60) << " (" << c.input.size() << " bytes)";
    }
}

TEST(RequestTest, ContentLength) {
    struct Case {
        std::string value;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"12", 12}, {"+12", 12}, {"0012", 12}, {"18446744073709551615", 18446744073709551615u},
        {"12x", 0}, {"-1", 0},   {"", 0},      {"99999999999999999999", 0},
        {"1 2", 0}, {"++1", 0},  {"+", 0},
    };
    for (const Case& c : cases) {
        auto r = parse_text("POST / HTTP/1.1\r\nContent-Length: " + c.value + "\r\n\r\n");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->content_length(), c.length) << "'" << c.value << "'";
    }
}

struct RecordingSink : BodySink {
    std::vector<std::size_t> chunks;
    std::string bytes;
    std::size_t fail_after = static_cast<std::size_t>(-1);
    std::expected<void, std::string> write_all(std::string_view b) override {
        if (chunks.size() == fail_after)
            return std::unexpected("disk full");
        chunks.push_back(b.size());
        bytes.append(b);
        return {};
    }
};

TEST(RequestTest, ReadBodyCopiesExactlyTheAnnouncedLengthInChunks) {
    std::string body(2500, 'b');
    auto r = parse_text("POST /f HTTP/1.1\r\nContent-Length: 2500\r\n\r\n" + body + "NEXT");
    ASSERT_TRUE(r.has_value());
    RecordingSink sink;
    ASSERT_TRUE(r->read_body(sink).has_value());
    EXPECT_EQ(sink.chunks, (std::vector<std::size_t>{1024, 1024, 452}));
    EXPECT_EQ(sink.bytes, body);
    EXPECT_EQ(r->stream.buffered(), 4u); // "NEXT" is left for the next request

    auto short_body = parse_text("POST /f HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(1500, 'c'));
    RecordingSink partial;
    auto e = short_body->read_body(partial);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), "failed to fill whole buffer");
    EXPECT_EQ(partial.chunks, (std::vector<std::size_t>{1024}));

    auto failing = parse_text("POST /f HTTP/1.1\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'd'));
    RecordingSink broken;
    broken.fail_after = 1;
    EXPECT_EQ(failing->read_body(broken).error(), "disk full");
}

TEST(RequestTest, PipelinedRequestsShareTheBufferedStream) {
    auto first = parse_text("GET /one HTTP/1.1\r\nA: 1\r\n\r\nGET /two HTTP/1.0\r\nB: 2\r\n\r\n");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->path, "/one");
    first->status = 404;
    first->set_header("X", "y");
    auto second = Request::parse_next(std::move(*first));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->path, "/two");
    EXPECT_EQ(second->version, 1.0f);
    EXPECT_EQ(as_map(second->headers), (Params{{"B", "2"}}));
    EXPECT_EQ(second->status, 200);
    EXPECT_TRUE(second->response_headers.empty());
    auto third = Request::parse_next(std::move(*second));
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), "Couldn't parse request method \"\"");
}

TEST(RequestTest, LocalPathStaysUnderTheWorkingDirectory) {
    const std::string root = *os::working_directory().value();
    struct Case {
        std::string path;
        std::string result; // relative to the root; "!" for refused
    };
    const Case cases[] = {
        {"/docs/a.txt", "/docs/a.txt"},
        {"/", ""},
        {"", ""},
        {"/a/../b", "/b"},
        {"/a/./b", "/a/b"},
        {"/a//b", "/a/b"},
        {"/docs/", "/docs/"},
        {"/../secret", "!"},
        {"/a/../../x", "!"},
        {"//etc/passwd", "!"},
        {"/..", "!"},
        {"/a/..", ""},
        {"/..a/b..", "/..a/b.."},
        {"/a\\..\\b", "/a\\..\\b"},
        {std::string("/n\0ul", 5), std::string("/n\0ul", 5)},
    };
    for (const Case& c : cases) {
        auto r = parse_text("GET / HTTP/1.1\r\n\r\n");
        r->path = c.path;
        auto p = r->local_path();
        if (c.result == "!") {
            EXPECT_FALSE(p.has_value()) << c.path;
            continue;
        }
        ASSERT_TRUE(p.has_value()) << c.path;
        EXPECT_EQ(*p, root + c.result) << c.path;
    }
}

// A request arriving in two sends, split at every offset, and one byte at a
// time, parses as it does in one piece.
TEST(RequestTcpTest, SplitAtEveryOffsetGivesTheSameRequest) {
    const std::string text = "GET /s%20p?q=%C3%A9 HTTP/1.1\r\nHost: example\r\nConnection: keep-alive\r\n\r\n";
    auto check = [](const Request& r, const std::string& what) {
        EXPECT_EQ(r.path, "/s p") << what;
        EXPECT_EQ(as_map(r.params), (Params{{"q", "\xc3\xa9"}})) << what;
        EXPECT_EQ(as_map(r.headers), (Params{{"Host", "example"}, {"Connection", "keep-alive"}})) << what;
    };
    for (std::size_t split = 0; split <= text.size(); ++split) {
        auto [client, server] = detail::loopback_pair();
        std::thread writer([&, fd = client.get()] {
            detail::send_all(fd, std::string_view(text).substr(0, split));
            std::this_thread::yield();
            detail::send_all(fd, std::string_view(text).substr(split));
        });
        auto r = Request::parse(BufferedStream(HttpStream::tcp(std::move(server))));
        writer.join();
        ASSERT_TRUE(r.has_value()) << "split " << split;
        check(*r, "split " + std::to_string(split));
    }
    auto [client, server] = detail::loopback_pair();
    std::thread writer([&, fd = client.get()] {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (char c : text)
            detail::send_all(fd, std::string_view(&c, 1));
    });
    auto r = Request::parse(BufferedStream(HttpStream::tcp(std::move(server))));
    writer.join();
    ASSERT_TRUE(r.has_value());
    check(*r, "byte by byte");
}

TEST(RequestTcpTest, PeerClosingMidBodyFailsReadBody) {
    auto [client, server] = detail::loopback_pair();
    detail::send_all(client.get(), "POST /u HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + std::string(1500, 'x'));
    auto r = Request::parse(BufferedStream(HttpStream::tcp(std::move(server))));
    ASSERT_TRUE(r.has_value());
    client.reset();
    RecordingSink sink;
    auto e = r->read_body(sink);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), "failed to fill whole buffer");
    EXPECT_EQ(sink.bytes.size(), 1024u);
}

} // namespace
} // namespace brenvale::http
