/*
 * Checks how a Request parses heads, decides a body's framing, stores or drops that body, answers
 * "Expect: 100-continue" and maps a path under the working directory. Many tests are tables: a
 * row's text goes through parse_text, and the assertions then look at the record's fields, at the
 * bytes left in its buffered stream and at the file the body went to. Where the way bytes arrive
 * matters, a loopback socket pair replaces the text, and server_stream can set up its server end.
 * The stream is the state that requests share: a body has to be taken before next_request parses
 * the following head, so finding that request intact shows that exactly the body was consumed.
 */
#include "http/request.hpp"

#include "os/working_directory.hpp"
#include "testing/body.hpp"
#include "testing/loopback.hpp"
#include "testing/parse.hpp"
#include "testing/scratch_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace brenvale::http {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// The end of `text` acts as the peer's end of stream, which is how the tests below get a head or a
// body that stops early: they simply leave off the rest. Bytes after the first head stay in the
// returned record's stream for the body or the next request.
std::expected<Request, std::string> parse_text(std::string text) {
    return testing::parse_request(std::move(text));
}

// The next request on the connection of `previous`, read into the same record
// as the connection does.
std::expected<Request, std::string> next_request(Request&& previous) {
    // The record is taken over whole, because the bytes already buffered behind the previous
    // request live in its stream; a fresh record would lose them. The caller's object is moved
    // from and must not be used afterwards.
    Request r(std::move(previous));
    // read_next resets the previous exchange's fields itself, so nothing is cleared here. On
    // failure the local record dies with its stream and just the error text gets out.
    if (auto parsed = r.read_next(); !parsed)
        return std::unexpected(std::move(parsed.error()));
    // Request declares only move operations, so the result is moved into the expected, not copied.
    return r;
}

// The largest 64-bit value, so no announced Length can be over it. A dropped chunked body can
// still pass it, since there the bytes of the size lines count as well (see the ffffffffffffffff
// row of ChunkedBodyIsDecoded).
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The rest of the body, read as the connection reads it (read_body_nowait,
// waiting for the socket between calls), into `file_fd` or dropped (-1).
std::expected<void, std::string> take_body(Request& r, int file_fd, std::uint64_t limit = kNoLimit) {
    // What `limit` counts depends on `file_fd`: for a chunked body it bounds the decoded bytes
    // when they are stored and the bytes on the wire when they are dropped with -1. The error text
    // is that of the read_body_nowait call that failed.
    return testing::take_body(r, file_fd, limit);
}

// The server end of a loopback connection as a stream, non-blocking with a
// stall limit when `stall` is given.
BufferedStream server_stream(os::UniqueFd server, std::optional<std::chrono::milliseconds> stall,
                             std::size_t capacity = BufferedStream::kDefaultCapacity) {
    // The flag has to be set while `server` still owns the descriptor, because the next statement
    // moves it into the stream. The existing flags are read first and kept.
    if (stall)
        ::fcntl(server.get(), F_SETFL, ::fcntl(server.get(), F_GETFL) | O_NONBLOCK);
    // Without `stall` the stream stays blocking, and a test that could wait too long then sets a
    // receive timeout on the socket instead.
    HttpStream s = HttpStream::tcp(std::move(server));
    if (stall)
        s.set_nonblocking(*stall);
    // `capacity` sizes the read buffer, and with it how much of a body can arrive together with
    // the head.
    return BufferedStream(std::move(s), capacity);
}

// A receive timeout on a blocking test socket, so that a read past what the
// peer sends fails instead of waiting for ever.
void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
    // A timeval wants whole seconds and the remaining microseconds apart, the latter below one
    // million: 200 ms becomes 0 s and 200000 us, 5000 ms becomes 5 s and 0 us.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    // An ASSERT leaves just the function it stands in. If setsockopt fails, the test is marked as
    // failed, but the calling test still goes on after this helper returns.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
}

// Bytes that differ from their neighbours at every offset, so that a lost,
// doubled or shifted piece shows.
std::string pattern(std::size_t n) {
    // Neighbouring bytes differ by 131, or by 132 where i / 251 steps up, and neither is 0 modulo
    // 256. The second term also breaks the period of 256 that i * 131 alone would have: byte 0 is
    // 0 and byte 256 is 1, so a piece shifted by 256 bytes shows too.
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return out;
}

// Copies the entries into a sorted map with exact keys, so a comparison does not depend on the
// HeaderMap's order but does check the spelling of a name, which the case-blind lookup of a
// HeaderMap would hide.
std::map<std::string, std::string> as_map(const HeaderMap& m) {
    std::map<std::string, std::string> out;
    for (const auto& e : m)
        out[e.name] = e.value;
    return out;
}

using Params = std::map<std::string, std::string>;

TEST(RequestParseTest, RequestLines) {
    // The expected fields after `error` are compared just for rows whose `error` is empty; failing
    // rows fill them with placeholders.
    struct Case {
        std::string input;
        std::string error; // empty: the parse succeeds
        Method method;
        std::string path;
        Params params;
        float version;
    };
    // The rows pin the order of the steps. Tokens split at white space, Unicode blanks such as
    // U+00A0 and U+3000 included, and a fourth token is ignored. The target is cut at its first
    // "?" and the query at "&" before decoding, so %26 ends up inside a value and %3F inside the
    // path. "+" decodes to a space in the path as well. With both halves malformed, the query's
    // error is reported. In "122 is not a valid hex digit", 122 is the code of "z". A raw 0xff
    // fails as a line, %FF fails after decoding.
    const Case cases[] = {
        {"GET /a%20b?x=1&y=%41 HTTP/1.1\r\n\r\n", "", Method::Get, "/a b", {{"x", "1"}, {"y", "A"}}, 1.1f},
        {"GET /a%20b?x=1&y=%41 HTTP/1.1\n\n", "", Method::Get, "/a b", {{"x", "1"}, {"y", "A"}}, 1.1f},
        {"  POST\t/up  HTTP/1.0  \r\n\r\n", "", Method::Post, "/up", {}, 1.0f},
        {"GET / HTTP/1.1 extra tokens\r\n\r\n", "", Method::Get, "/", {}, 1.1f},
        {"TRACE x HTTP/1.1\r\n", "", Method::Trace, "x", {}, 1.1f},
        {"GET /p?a=1&a=2 HTTP/1.1\r\n", "", Method::Get, "/p", {{"a", "2"}}, 1.1f},
        // Parameter names keep their case, unlike header names.
        {"GET /p?Name=1&name=2&NAME=3 HTTP/1.1\r\n", "", Method::Get, "/p", {{"Name", "1"}, {"name", "2"}, {"NAME", "3"}}, 1.1f},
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
        {"GET /%zz?a=%4 HTTP/1.1\r\n", "Missing byte after '%'", {}, "", {}, 0},
        {"GET /%zz HTTP/1.1\r\n", "122 is not a valid hex digit", {}, "", {}, 0},
        {"GET /%FF HTTP/1.1\r\n", "invalid utf-8 sequence of 1 bytes from index 1", {}, "", {}, 0},
        {"GET /\xff HTTP/1.1\r\n", "stream did not contain valid UTF-8", {}, "", {}, 0},
    };
    for (const Case& c : cases) {
        auto r = parse_text(c.input);
        if (!c.error.empty()) {
            // Stops the test before error() is called on an outcome that holds a value, which
            // would be undefined behaviour.
            ASSERT_FALSE(r.has_value()) << c.input;
            EXPECT_EQ(r.error(), c.error) << c.input;
            // A failed parse has no record to inspect, so the field checks below are skipped.
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error();
        EXPECT_EQ(r->method, c.method) << c.input;
        EXPECT_EQ(r->path, c.path) << c.input;
        EXPECT_EQ(as_map(r->params), c.params) << c.input;
        // Comparing floats exactly is fine here: the parser gives the float nearest to the token,
        // and the literal 1.1f is that same float.
        EXPECT_EQ(r->version, c.version) << c.input;
        // The response side starts from its defaults, 200 and no headers, whatever the request
        // line held.
        EXPECT_EQ(r->status, 200) << c.input;
        EXPECT_TRUE(r->response_headers.empty()) << c.input;
    }
}

// The request line's version must be HTTP/1.0 or HTTP/1.1 (a later 1.x is
// served as 1.1); anything else parses into a refused request that is
// answered with its status and closes, and nothing after the request line is
// read.
TEST(RequestParseTest, VersionOtherThanHttp1IsRefused) {
    struct Case {
        std::string version;   // the third token of "GET /p {version}"
        std::uint16_t refusal; // 0: served
        float served;          // the version the answer is written in
    };
    // A 505 needs the exact form of one digit, a dot and one digit with a major version other than
    // 1, so HTTP/2.0 gets 505 but HTTP/2 gets 400. Two digits on either side (1.10, 01.1), a
    // lower-case prefix, a sign or a repeated "HTTP/" also fail that form, although parse_version
    // by itself accepts some of them. The empty row leaves the line without a third token. The "s"
    // suffix on the last row keeps the NUL in the string; a plain literal would be cut at it.
    const Case cases[] = {
        {"HTTP/1.1", 0, 1.1f},    {"HTTP/1.0", 0, 1.0f},      {"HTTP/1.2", 0, 1.1f},
        {"HTTP/1.9", 0, 1.1f},    {"HTTP/9.9", 505, 1.1f},    {"HTTP/2.0", 505, 1.1f},
        {"HTTP/0.9", 505, 1.1f},  {"HTTP/3.1", 505, 1.1f},    {"HTTP/2", 400, 1.1f},
        {"HTTP/1", 400, 1.1f},    {"1.0", 400, 1.1f},         {"1.1", 400, 1.1f},
        {"", 400, 1.1f},          {"HTTP/x", 400, 1.1f},      {"HTTP/1.1.1", 400, 1.1f},
        {"HTTP/1.10", 400, 1.1f}, {"HTTP/01.1", 400, 1.1f},   {"http/1.1", 400, 1.1f},
        {"Http/1.1", 400, 1.1f},  {"HTTP/1,1", 400, 1.1f},    {"HTTP/HTTP/1.1", 400, 1.1f},
        {"HTTP/+1.1", 400, 1.1f}, {"HTTP/1.x", 400, 1.1f},    {"nan(x)", 400, 1.1f},
        {"0x1", 400, 1.1f},       {"HTTP/1.1\0"s, 400, 1.1f},
    };
    for (const Case& c : cases) {
        // The three body bytes run straight into a second request. A served row leaves that
        // request behind a Length body of 3, while a refused row must not let the connection get
        // as far as reading it.
        const std::string text = "GET /p " + c.version + "\r\nContent-Length: 3\r\n\r\nabcGET /hidden HTTP/1.1\r\n\r\n";
        auto r = parse_text(text);
        ASSERT_TRUE(r.has_value()) << c.version << ": " << r.error();
        // Method and path are taken from the line before the version refuses the request, so they
        // are filled in either way.
        EXPECT_EQ(r->path, "/p") << c.version;
        // A refused request gets version 1.1 whatever its token said, so that the answer can be
        // written in a version the server speaks.
        EXPECT_EQ(r->version, c.served) << c.version;
        // In a served row the Content-Length line was read and took effect, which proves that the
        // parse went on past the request line.
        if (c.refusal == 0) {
            EXPECT_EQ(r->body_framing().kind, BodyFraming::Kind::Length) << c.version;
            EXPECT_FALSE(r->close_connection) << c.version;
            continue;
        }
        EXPECT_EQ(r->body_framing().kind, BodyFraming::Kind::Invalid) << c.version;
        EXPECT_EQ(r->body_framing().status, c.refusal) << c.version;
        EXPECT_TRUE(r->close_connection) << c.version;
        EXPECT_TRUE(r->headers.empty()) << c.version; // the parse stopped at the request line
        // The connection cannot get past this request to the hidden one.
        EXPECT_FALSE(r->body_droppable(Request::kMaxDiscardedBody)) << c.version << ": the hidden request is reachable";
        // Taken before the read, so that the comparison below shows whether the failing call
        // consumed a byte.
        const std::size_t unread = r->stream.buffered();
        auto dropped = r->read_body_nowait(-1, Request::kMaxDiscardedBody);
        ASSERT_FALSE(dropped.has_value()) << c.version << ": the hidden request is reachable";
        EXPECT_EQ(dropped.error(), "request body framing is invalid") << c.version;
        EXPECT_EQ(r->stream.buffered(), unread) << c.version << ": nothing was read";
    }
}

// Covers parse_version alone, which is far more lenient than the request line: signs, exponents,
// infinities and a bare number are accepted here and refused with 400 there.
TEST(RequestParseTest, VersionForms) {
    struct Case {
        std::string token;
        bool ok;
        // Compared just when `ok` is true.
        float value;
    };
    // Numbers outside a float's range do not fail: 1e999 becomes infinity and 1e-999 becomes 0.
    // Each "HTTP/" is stripped, so HTTP/HTTP/3 reads as 3, but the prefix has to be in capitals. A
    // lone dot, an exponent without digits, a blank inside the token and a cut-off word such as
    // "infin" are errors.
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
        // An ASSERT, since the next check dereferences `v` when the row expects a value.
        ASSERT_EQ(v.has_value(), c.ok) << c.token;
        if (c.ok) {
            EXPECT_EQ(*v, c.value) << c.token;
        }
    }
    // NaN is unequal to itself, so it cannot be a row of the table, whose check is EXPECT_EQ.
    auto n = parse_version("NaN");
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(std::isnan(*n));
}

TEST(RequestParseTest, VersionFormatting) {
    struct Case {
        float value;
        std::string text;
    };
    // The text uses the fewest digits that lead back to the float, then pads with zeros instead of
    // an exponent. 1e20f actually holds 100000002004087734272, yet the single digit 1 is enough to
    // identify it, which gives a 1 with twenty zeros and ".0".
    const Case cases[] = {
        {1.1f, "1.1"},   {1.0f, "1.0"},     {2.0f, "2.0"},       {0.01f, "0.01"}, {1e20f, "100000000000000000000.0"},
        {-3.0f, "-3.0"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}, {NAN, "NaN"},    {0.1f, "0.1"},
    };
    // NaN can be a row here, because the formatted texts are compared and not the floats.
    for (const Case& c : cases)
        EXPECT_EQ(format_version(c.value), c.text) << c.text;
}

TEST(RequestParseTest, HeaderLines) {
    // A name ends at the first colon, so "X: a: b" has the value "a: b". Blanks before the colon
    // stay in the name ("Host "), while blanks in front of the name and around the value are
    // trimmed. A line without a colon becomes a name with an empty value. The line of three blanks
    // ends the head, which is why "After" is absent from the expected map.
    auto r = parse_text("GET / HTTP/1.1\r\n"
                        "content-length: 5\r\n"
                        "Host : x\r\n"
                        "X-Time: 10:30:00\r\n"
                        "X: a: b\r\n"
                        "Cookie: one\r\n"
                        "Cookie: two\r\n"
                        "COOKIE: three\r\n"
                        "  Spaced:   value  \t\r\n"
                        "no colon here\r\n"
                        "   \r\n"
                        "After: blank\r\n\r\n");
    ASSERT_TRUE(r.has_value()) << r.error();
    // Names in any letter case are one name (RFC 9110 5.1): the last line
    // wins, with its spelling.
    Params expected = {{"content-length", "5"}, {"Host ", "x"},      {"X-Time", "10:30:00"}, {"X", "a: b"},
                       {"COOKIE", "three"},     {"Spaced", "value"}, {"no colon here", ""}};
    // Three cookie lines leave a single entry. The exact keys of as_map show that its spelling is
    // the last line's, COOKIE, with that line's value.
    EXPECT_EQ(as_map(r->headers), expected);
    // content_length() reads the header value alone and does not look at the framing, which the
    // indented "Spaced" line makes Invalid in this same head.
    EXPECT_EQ(r->content_length(), 5u);
    for (std::string_view name : {"Content-Length", "CONTENT-LENGTH", "content-length"})
        EXPECT_NE(r->headers.find(name), nullptr) << name;
    // The lookup uses a spelling that no line of the input has together with this value: the lines
    // with "Cookie" carried one and two.
    EXPECT_EQ(*r->headers.find("cookie"), "three");
}

TEST(RequestParseTest, HeadersEndAtEndOfStreamOrAnUnreadableLine) {
    // The input stops in the middle of a header line. The text up to the end of the stream still
    // counts as a line, so B is kept, and the parse succeeds without the empty line.
    auto closed = parse_text("GET / HTTP/1.1\r\nA: 1\r\nB: 2");
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(as_map(closed->headers), (Params{{"A", "1"}, {"B", "2"}}));

    // A header line that is not valid UTF-8 ends the headers without failing the parse: A stays,
    // and neither B nor C is recorded. The same byte in the request line fails the whole parse, as
    // RequestLines shows.
    auto bad = parse_text("GET / HTTP/1.1\r\nA: 1\r\nB: \xff\r\nC: 3\r\n\r\n");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(as_map(bad->headers), (Params{{"A", "1"}}));
}

TEST(RequestParseTest, HeadBoundsEndTheParse) {
    // Prefixed to the rows about header lines, so that their request line is well within the
    // bounds and just the headers decide the outcome.
    const std::string start = "GET / HTTP/1.1\r\n";
    struct Case {
        std::string input;
        bool ok;
    };
    // Exactly kMaxHeaderLines short lines, the most that is accepted; one further row adds a
    // single line to them.
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += "H" + std::to_string(i) + ": v\r\n";
    // Nine lines of 4 + 8000 + 2 = 8006 bytes make 72054 bytes. A line stays below 8192 and nine
    // is far below 100 lines, so the bound on the whole head, 65536 bytes, is the one that ends
    // this parse.
    std::string big_head;
    for (int i = 0; i < 9; ++i)
        big_head += "H" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
    // The long request lines sit on both sides of 8192 bytes: 8000 letters give a line of 5 + 8000
    // + 11 = 8016 bytes, which parses, and 8200 letters are past the bound by themselves.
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
        // Rows run to many kilobytes, so the message shows the first 60 bytes and the size.
        EXPECT_EQ(r.has_value(), c.ok) << c.input.substr(0, 60) << " (" << c.input.size() << " bytes)";
    }
}

TEST(RequestTest, ContentLength) {
    struct Case {
        std::string value;
        std::uint64_t length;
    };
    // 18446744073709551615 is 2^64 - 1, the largest value that fits. A number that does not fit
    // gives 0 and is neither wrapped nor capped, just as text that is not a number does.
    const Case cases[] = {
        {"12", 12}, {"+12", 12}, {"0012", 12}, {"18446744073709551615", 18446744073709551615u},
        {"12x", 0}, {"-1", 0},   {"", 0},      {"99999999999999999999", 0},
        {"1 2", 0}, {"++1", 0},  {"+", 0},
    };
    for (const Case& c : cases) {
        auto r = parse_text("POST / HTTP/1.1\r\nContent-Length: " + c.value + "\r\n\r\n");
        // A bad value does not fail the parse. It shows up in body_framing(), which is Invalid for
        // such a line, while content_length() reports 0.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->content_length(), c.length) << "'" << c.value << "'";
    }
}

// A Length body goes into the file exactly as announced, the bytes after it
// left for the next request; one that ends early or cannot be written fails
// and closes the connection, what arrived staying in the file.
TEST(RequestTest, ReadBodyNowaitStoresExactlyTheAnnouncedLength) {
    std::string body(2500, 'b');
    auto r = parse_text("POST /f HTTP/1.1\r\nContent-Length: 2500\r\n\r\n" + body + "NEXT");
    ASSERT_TRUE(r.has_value());
    testing::ScratchFile file;
    // One call is enough, since the whole body is in the stream already; over a socket the caller
    // has to repeat it until `done`.
    auto read = r->read_body_nowait(file.fd(), kNoLimit);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->done);
    EXPECT_TRUE(read->moved);
    EXPECT_EQ(file.content(), body);
    EXPECT_EQ(r->stream.buffered(), 4u); // "NEXT" is left for the next request
    EXPECT_TRUE(r->body_consumed());
    EXPECT_FALSE(r->close_connection);

    // Announces 2000 bytes and delivers 1500, so the stream ends 500 bytes early.
    auto short_body = parse_text("POST /f HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(1500, 'c'));
    testing::ScratchFile partial;
    // Parsing alone does not consume a body with a length above 0, even when its bytes are already
    // at hand.
    EXPECT_FALSE(short_body->body_consumed());
    auto e = take_body(*short_body, partial.fd());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), "failed to fill whole buffer");
    EXPECT_EQ(partial.content(), std::string(1500, 'c'));
    // A failed body does not count as consumed, although no more of it can come. Together with
    // close_connection this keeps the connection from looking for a next request in the stream.
    EXPECT_FALSE(short_body->body_consumed());
    EXPECT_TRUE(short_body->close_connection); // the rest of the stream is not a request

    auto failing = parse_text("POST /f HTTP/1.1\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'd'));
    // /dev/full accepts the open and fails a write with ENOSPC, whose system text is the error
    // expected below. This gives a write failure without filling a disk.
    os::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    auto broken = take_body(*failing, full.get());
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "No space left on device");
    EXPECT_FALSE(failing->body_consumed());
    EXPECT_TRUE(failing->close_connection);
}

// Turns the kind into text for the assertions: GoogleTest prints a scoped enum without a printer
// of its own as raw bytes, which would make a failing row hard to read.
std::string_view kind_text(BodyFraming::Kind kind) {
    switch (kind) {
    case BodyFraming::Kind::None:
        return "None";
    case BodyFraming::Kind::Length:
        return "Length";
    case BodyFraming::Kind::Chunked:
        return "Chunked";
    case BodyFraming::Kind::Invalid:
        return "Invalid";
    }
    // Reached just by a value outside the enumerators. The switch has no default, so that a
    // compiler can warn when a new Kind has no case.
    return "?";
}

// The framing a head announces, from all of its framing lines in any case.
TEST(RequestFramingTest, FramingHeadersDecideTheBodyWhateverTheirCase) {
    using K = BodyFraming::Kind;
    // `version` comes last and has a default, so rows leave it out unless they need HTTP/1.0.
    // `length` and `status` are 0 where the kind gives them no meaning.
    struct Case {
        std::string lines; // header lines after "POST / {version}"
        K kind;
        std::uint64_t length;
        std::uint16_t status;
        bool close;
        std::string version = "HTTP/1.1";
    };
    // Precedence shows in the mixed rows: both headers together give 400 even when the coding
    // alone would give 501 or the length is unreadable. Empty list elements are skipped, but a
    // list of nothing else is 400. 18446744073709551616 is 2^64, one more than fits. A blank
    // before the colon refuses just the framing names, so "Host :" passes. The U+00A0 row shows
    // that a Unicode blank counts as leading white space; its literal is split in two because the
    // "C" that follows would be read as another hex digit of \xa0.
    const Case cases[] = {
        {"", K::None, 0, 0, false},
        {"Host: x\r\n", K::None, 0, 0, false},
        {"Content-Length: 5\r\n", K::Length, 5, 0, false},
        {"content-length: 5\r\n", K::Length, 5, 0, false},
        {"CONTENT-LENGTH: 0\r\n", K::Length, 0, 0, false},
        {"cOnTeNt-LeNgTh: 18446744073709551615\r\n", K::Length, 18446744073709551615u, 0, false},
        {"Content-Length: +12\r\n", K::Length, 12, 0, false},
        {"Content-Length: 0012\r\n", K::Length, 12, 0, false},
        {"Content-Length: 5, 5\r\n", K::Length, 5, 0, false},
        {"Content-Length: 5\r\ncontent-length: 5\r\n", K::Length, 5, 0, false},
        {"Content-Length: 5\r\n", K::Length, 5, 0, false, "HTTP/1.0"},
        {"Content-Length: 5\r\ncontent-length: 6\r\n", K::Invalid, 0, 400, true},
        {"Content-Length: 5, 6\r\n", K::Invalid, 0, 400, true},
        {"Content-Length: abc\r\n", K::Invalid, 0, 400, true},
        {"Content-Length: \r\n", K::Invalid, 0, 400, true},
        {"Content-Length: ,\r\n", K::Invalid, 0, 400, true},
        {"Content-Length: -1\r\n", K::Invalid, 0, 400, true},
        {"Content-Length: 1 2\r\n", K::Invalid, 0, 400, true},
        {"Content-Length: 0x10\r\n", K::Invalid, 0, 400, true},
        {"Content-Length: 18446744073709551616\r\n", K::Invalid, 0, 400, true},
        {"Content-Length: abc\r\nContent-Length: 5\r\n", K::Invalid, 0, 400, true},
        {"Transfer-Encoding: chunked\r\n", K::Chunked, 0, 0, false},
        {"transfer-encoding: Chunked\r\n", K::Chunked, 0, 0, false},
        {"TRANSFER-ENCODING: CHUNKED\r\n", K::Chunked, 0, 0, false},
        {"Transfer-Encoding: , chunked ,\r\n", K::Chunked, 0, 0, false},
        {"Transfer-Encoding: gzip\r\n", K::Invalid, 0, 501, true},
        {"Transfer-Encoding: identity\r\n", K::Invalid, 0, 501, true},
        {"Transfer-Encoding: chunked, gzip\r\n", K::Invalid, 0, 501, true},
        {"Transfer-Encoding: gzip, chunked\r\n", K::Invalid, 0, 501, true},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", K::Invalid, 0, 501, true},
        {"Transfer-Encoding: chunked, chunked\r\n", K::Invalid, 0, 400, true},
        {"Transfer-Encoding: chunked\r\ntransfer-encoding: chunked\r\n", K::Invalid, 0, 400, true},
        {"Transfer-Encoding: \r\n", K::Invalid, 0, 400, true},
        {"Transfer-Encoding: ,\r\n", K::Invalid, 0, 400, true},
        {"Transfer-Encoding: chunked;q=1\r\n", K::Invalid, 0, 400, true},
        {"Transfer-Encoding: chun ked\r\n", K::Invalid, 0, 400, true},
        {"Transfer-Encoding: \"chunked\"\r\n", K::Invalid, 0, 400, true},
        {"Transfer-Encoding: chunked\r\n", K::Invalid, 0, 400, true, "HTTP/1.0"},
        {"Transfer-Encoding: chunked \r\n", K::Chunked, 0, 0, false},
        {"Transfer-Encoding:chunked\t\r\n", K::Chunked, 0, 0, false},
        {"Transfer-Encoding: Chunked\r\n", K::Chunked, 0, 0, false},
        {"Transfer-Encoding:  cHuNkEd ,\t\r\n", K::Chunked, 0, 0, false},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", K::Invalid, 0, 400, true},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", K::Invalid, 0, 400, true},
        {"Content-Length: 0\r\ntransfer-encoding: Chunked\r\n", K::Invalid, 0, 400, true},
        {"content-length: abc\r\ntransfer-encoding: chunked\r\n", K::Invalid, 0, 400, true},
        {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", K::Invalid, 0, 400, true},
        {"Host: x\r\n Content-Length: 5\r\n", K::Invalid, 0, 400, true},
        {"Host: x\r\n\tfolded\r\n", K::Invalid, 0, 400, true},
        {" Content-Length: 5\r\n", K::Invalid, 0, 400, true},
        {"Transfer-Encoding: chunked\r\n Content-Length: 5\r\n", K::Invalid, 0, 400, true},
        {"\xc2\xa0"
         "Content-Length: 5\r\n",
         K::Invalid, 0, 400, true},
        {"Content-Length : 5\r\n", K::Invalid, 0, 400, true},
        {"Transfer-Encoding\t: chunked\r\n", K::Invalid, 0, 400, true},
        {"Host : x\r\n", K::None, 0, 0, false},
        {"X-Content-Length: 5\r\nContent-Lengths: 5\r\nTransfer-Encodings: gzip\r\n", K::None, 0, 0, false},
        {"   \r\nContent-Length: 5\r\n", K::None, 0, 0, false}, // a line of blanks ends the head
    };
    for (const Case& c : cases) {
        // Adds the empty line that ends the head. No body bytes follow, as just the decision made
        // by the parse is looked at here.
        const std::string text = "POST / " + c.version + "\r\n" + c.lines + "\r\n";
        auto r = parse_text(text);
        ASSERT_TRUE(r.has_value()) << text << r.error();
        const BodyFraming& f = r->body_framing();
        EXPECT_EQ(kind_text(f.kind), kind_text(c.kind)) << text;
        EXPECT_EQ(f.length, c.length) << text;
        EXPECT_EQ(f.status, c.status) << text;
        EXPECT_EQ(r->close_connection, c.close) << text;
        // Right after the parse, a request without a body or with length 0 is already consumed. A
        // chunked one is not, since at least its last chunk is still to be read, and an Invalid
        // one does not become so.
        EXPECT_EQ(r->body_consumed(), c.kind == K::None || (c.kind == K::Length && c.length == 0)) << text;
    }
}

TEST(RequestFramingTest, FramingIsDecidedAfreshForEveryRequest) {
    // The first body is nothing but the closing chunk, yet its 5 bytes still have to be read
    // before the second request line is reached.
    auto first = parse_text("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "0\r\n\r\n"
                            "GET /two HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->body_framing().kind, BodyFraming::Kind::Chunked);
    // Dropped with -1, so the 100 bounds the bytes on the wire, of which there are 5.
    ASSERT_TRUE(take_body(*first, -1, 100).has_value());
    auto second = next_request(std::move(*first));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->path, "/two");
    EXPECT_EQ(second->body_framing().kind, BodyFraming::Kind::None);

    // A refused request's state does not carry over to the next one read
    // into the same record.
    Request record = Request::awaiting(BufferedStream(HttpStream::memory(
        "GET / HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\nGET /three HTTP/1.1\r\n\r\n")));
    // A refused request is a successful parse: read_next returns no error, and the refusal is
    // visible in the framing and in close_connection.
    ASSERT_TRUE(record.read_next().has_value());
    EXPECT_EQ(record.body_framing().kind, BodyFraming::Kind::Invalid);
    EXPECT_TRUE(record.close_connection);
    // Works without taking a body because this conflict is found from a head that was read to its
    // empty line, so the stream stands at the next request line. The test uses that to check the
    // reset; close_connection tells a connection to stop here.
    ASSERT_TRUE(record.read_next().has_value());
    EXPECT_EQ(record.path, "/three");
    EXPECT_EQ(record.body_framing().kind, BodyFraming::Kind::None);
    EXPECT_FALSE(record.close_connection);
}

// RFC 9110 5.5, RFC 9112 2.2: a NUL or a bare CR in a field value makes the
// request invalid; the parse stops at that line.
TEST(RequestFramingTest, NulOrBareCrInAHeaderValueIsRefused) {
    struct Case {
        std::string lines; // header lines after "POST / HTTP/1.1"
        bool refused;
    };
    // Only the CR directly before the LF belongs to the line end: in "a\r\r\n" the first CR is
    // part of the value. Trimming blanks must not hide one either, hence the rows with a CR at the
    // very start of the value or before a trailing blank. A NUL in a name, or in a line without a
    // colon, does not refuse the request, as there is no value that holds it. Rows with a NUL need
    // the "s" suffix, or the string would end there.
    const Case cases[] = {
        {"X: a\0b\r\n"s, true},
        {"X: \0\r\n"s, true},
        {"X:\0\n"s, true},
        {"X: a\rb\r\n", true},
        {"X: a\r\r\n", true},
        {"X: a\r \r\n", true},
        {"X: \ra\r\n", true},
        {"X: a\rb\n", true},
        {"Host: x\r\nX: \0\r\nContent-Length: 5\r\n"s, true},
        {"X: a\r\n", false},
        {"X: a\n", false},
        {"X: a:b\r\n", false},
        {"X\0: a\r\n"s, false}, // a field name is not a value
        {"no colon \0 here\r\n"s, false},
    };
    for (const Case& c : cases) {
        const std::string text = "POST / HTTP/1.1\r\n" + c.lines + "\r\nGET /hidden HTTP/1.1\r\n\r\n";
        auto r = parse_text(text);
        // The leading "::" selects GoogleTest's own namespace, as the bare name `testing` is used
        // here for helpers such as testing::ScratchFile. PrintToString escapes control characters,
        // so a NUL or CR can be seen in the message.
        ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(c.lines) << ": " << r.error();
        const BodyFraming& f = r->body_framing();
        EXPECT_EQ(f.kind == BodyFraming::Kind::Invalid, c.refused) << ::testing::PrintToString(c.lines);
        EXPECT_EQ(r->close_connection, c.refused) << ::testing::PrintToString(c.lines);
        if (c.refused) {
            EXPECT_EQ(f.status, 400) << ::testing::PrintToString(c.lines);
            // Telling for the row with a Content-Length line after the NUL: it must not be
            // recorded, because the parse ended one line earlier.
            EXPECT_EQ(r->headers.find("Content-Length"), nullptr) << ::testing::PrintToString(c.lines);
            // The connection cannot get past this request to the hidden one.
            EXPECT_FALSE(r->body_droppable(Request::kMaxDiscardedBody)) << ::testing::PrintToString(c.lines);
            // An Invalid request must fail even when asked to drop its body; a success would leave
            // the stream looking ready for the next request.
            EXPECT_FALSE(r->read_body_nowait(-1, Request::kMaxDiscardedBody).has_value())
                << ::testing::PrintToString(c.lines);
        }
    }
}

// A chunked body: decoded bytes out, the stream left at the next request.
TEST(RequestFramingTest, ChunkedBodyIsDecoded) {
    const std::string head = "POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    const std::string long_ext = "5;" + std::string(8192 - 5, 'e') + "\r\n"; // exactly 8192 bytes
    // Exactly 100 trailer lines, the most that is accepted; an error row adds one more.
    std::string many_trailers;
    for (int i = 0; i < 100; ++i)
        many_trailers += "T" + std::to_string(i) + ": v\r\n";
    // Nine lines of 8006 bytes, 72054 in all, so the section passes 65536 bytes while its lines
    // stay below 8192 and their number below 100.
    std::string big_trailers;
    for (int i = 0; i < 9; ++i)
        big_trailers += "T" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
    // `dropped_error` is needed where storing and dropping fail differently, because the two count
    // their limit on different bytes. Left empty, it means that both give the text in `decoded`.
    struct Case {
        std::string body;
        std::string decoded; // or the error text when `error`
        bool error = false;
        std::string dropped_error = ""; // when dropping fails otherwise: the limit on the wire comes first
    };
    // ffffffffffffffff is 2^64 - 1 and parses. Stored, it equals the limit and the body then ends
    // early; dropped, the size line's bytes come on top and pass the limit. One digit more,
    // 10000000000000000, is 2^64 and malformed. The size line with 8189 "e" has 2 + 8189 + 2 =
    // 8193 bytes, one too many. A chunk announced as 3 with the data "hello" finds "lo" where the
    // CRLF belongs. A bare LF ends no line here, though it does in a request head. The row with a
    // NUL gives its length, 13, explicitly.
    const Case cases[] = {
        {"0\r\n\r\n", ""},
        {"000\r\n\r\n", ""},
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n", "0123456789abcdefghij"},
        {"000a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
        {std::string("3\r\n\0\xff\n\r\n0\r\n\r\n", 13), std::string("\0\xff\n", 3)},
        {"5;name=value\r\nhello\r\n0;last\r\n\r\n", "hello"},
        {"5 ; a = \"q \\\" ;\" ;b=c\t\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5\r\nhello\r\n0\r\nX-Trailer: 1\r\nOther: 2\r\n\r\n", "hello"},
        {long_ext + "hello\r\n0\r\n\r\n", "hello"},
        {"0\r\n" + many_trailers + "\r\n", ""},
        {"", "chunked body ended early", true},
        {"5", "chunked body ended early", true},
        {"5\r\nhel", "chunked body ended early", true},
        {"5\r\nhello", "chunked body ended early", true},
        {"5\r\nhello\r\n", "chunked body ended early", true},
        {"5\r\nhello\r\n0\r\n", "chunked body ended early", true},
        {"5\r\nhello\r\n0\r\nX: 1\r\n", "chunked body ended early", true},
        {"ffffffffffffffff\r\nabc", "chunked body ended early", true, "chunked body longer than the limit"},
        {"x\r\n", "malformed chunk size line", true},
        {"\r\n", "malformed chunk size line", true},
        {"-5\r\nhello\r\n0\r\n\r\n", "malformed chunk size line", true},
        {" 5\r\nhello\r\n0\r\n\r\n", "malformed chunk size line", true},
        {"0x5\r\nhello\r\n0\r\n\r\n", "malformed chunk size line", true},
        {"+5\r\nhello\r\n0\r\n\r\n", "malformed chunk size line", true},
        {"5 junk\r\nhello\r\n0\r\n\r\n", "malformed chunk size line", true},
        {"5\nhello\r\n0\r\n\r\n", "malformed chunk size line", true},
        {"5;\r\nhello\r\n0\r\n\r\n", "malformed chunk size line", true},
        {"5;a=\r\nhello\r\n0\r\n\r\n", "malformed chunk size line", true},
        {"5;a=\"open\r\nhello\r\n0\r\n\r\n", "malformed chunk size line", true},
        {"5;a\rb\r\nhello\r\n0\r\n\r\n", "malformed chunk size line", true},
        {"5;\xff\r\nhello\r\n0\r\n\r\n", "malformed chunk size line", true},
        {"10000000000000000\r\n", "malformed chunk size line", true},
        {"5;" + std::string(8192 - 3, 'e') + "\r\n", "chunk size line longer than 8192 bytes", true},
        {"5\r\nhelloXY0\r\n\r\n", "chunk data not followed by CRLF", true},
        {"5\r\nhello\n0\r\n\r\n", "chunk data not followed by CRLF", true},
        {"3\r\nhello\r\n0\r\n\r\n", "chunk data not followed by CRLF", true},
        {"5\r\nhello\r\n0\r\n\n", "malformed trailer line", true},
        {"5\r\nhello\r\n0\r\nX: 1\n\r\n", "malformed trailer line", true},
        {"0\r\nX: " + std::string(8200, 't') + "\r\n\r\n", "trailer line longer than 8192 bytes", true},
        {"0\r\n" + many_trailers + "One: more\r\n\r\n", "more than 100 trailer lines", true},
        {"0\r\n" + big_trailers + "\r\n", "trailer section longer than 65536 bytes", true},
    };
    // Each body is stored in a file, as an upload takes it, and dropped, as
    // the connection drops a body no handler read: the same outcome either way.
    for (const Case& c : cases) {
        // Both ways share one decoder contract, so a change to how bytes are stored must not alter
        // which bodies are accepted.
        for (const bool store : {true, false}) {
            const std::string shown = c.body.substr(0, 40) + (store ? " (stored)" : " (dropped)");
            // The next request is added for well-formed bodies only. Behind a body that stops
            // early its bytes would be taken as the rest of the chunk, and the row would test
            // something else.
            auto r = parse_text(head + c.body + (c.error ? "" : next));
            ASSERT_TRUE(r.has_value()) << shown;
            testing::ScratchFile file;
            auto read = take_body(*r, store ? file.fd() : -1);
            if (c.error) {
                ASSERT_FALSE(read.has_value()) << shown;
                // The condition groups as (store || dropped_error is empty): `decoded` holds the
                // expected error for stored bodies and for rows without a separate text.
                EXPECT_EQ(read.error(), store || c.dropped_error.empty() ? c.decoded : c.dropped_error) << shown;
                EXPECT_FALSE(r->body_consumed()) << shown;
                EXPECT_TRUE(r->close_connection) << shown;
                continue;
            }
            ASSERT_TRUE(read.has_value()) << shown << ": " << read.error();
            // The file stays empty when the body is dropped, as its descriptor was not handed
            // over.
            EXPECT_EQ(file.content(), store ? c.decoded : "") << shown;
            EXPECT_TRUE(r->body_consumed()) << shown;
            EXPECT_FALSE(r->close_connection) << shown;
            // Parsing the following request proves that the decoder stopped right after the
            // trailer section's empty line: one byte more or less would spoil its method.
            auto following = next_request(std::move(*r));
            ASSERT_TRUE(following.has_value()) << shown << ": " << following.error();
            EXPECT_EQ(following->path, "/next") << shown;
        }
    }
}

TEST(RequestFramingTest, ReadBodyNowaitOnceConsumedOrInvalidReadsNothing) {
    // Three of the six bytes belong to the body, so "def" has to remain in the buffer after both
    // calls.
    auto r = parse_text("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef");
    testing::ScratchFile file;
    auto first = r->read_body_nowait(file.fd(), kNoLimit);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->done);
    // Calling again on a consumed body is allowed: it reports done without having moved anything,
    // and neither the file nor the buffer changes.
    auto again = r->read_body_nowait(file.fd(), kNoLimit);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->done);
    EXPECT_FALSE(again->moved);
    EXPECT_EQ(file.content(), "abc");
    EXPECT_EQ(r->stream.buffered(), 3u);

    // The framing is refused with 501 for the coding. The bytes behind the head stay untouched,
    // because there is no way to tell how many of them are body.
    auto invalid = parse_text("POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc");
    testing::ScratchFile none;
    auto e = invalid->read_body_nowait(none.fd(), kNoLimit);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), "request body framing is invalid");
    EXPECT_EQ(invalid->stream.buffered(), 3u);
    EXPECT_TRUE(none.content().empty());
}

// An unread body is dropped as the connection drops it: only when
// body_droppable says it can be, then with read_body_nowait bounded on the
// wire; a body that cannot be dropped whole closes the connection.
TEST(RequestFramingTest, UnreadBodyIsDroppedUpToTheLimit) {
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string small_chunked = "5\r\nhello\r\n0\r\n\r\n"; // 15 bytes on the wire
    const std::string expect = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello";
    struct Case {
        std::string what;
        std::string request; // `next` follows when the body is whole
        std::uint64_t limit;
        bool consumed;
        // When set, the interim response goes out before the body is dropped, which turns the
        // "client waits" row from not droppable into droppable.
        bool send_continue = false;
    };
    // A Length body is judged before a byte is read, so 10 against a limit of 9 is not droppable.
    // A chunked body's size is unknown until it is read, so with a limit of 14 the drop starts and
    // then fails. The limit also holds inside a single long line: the size line with 100 letters
    // is 104 bytes against 50. In the row that ends early, the 5 bytes and the 22 of `next` make
    // 27 of the 100 announced.
    const Case cases[] = {
        {"no body", "GET / HTTP/1.1\r\n\r\n", 0, true},
        {"length at the limit", "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 10, true},
        {"length over the limit", "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 9, false},
        {"length that ends early", "GET / HTTP/1.1\r\nContent-Length: 100\r\n\r\n01234", 100, false},
        {"chunked at the limit", chunked + small_chunked, 15, true},
        {"chunked over the limit", chunked + small_chunked, 14, false},
        {"chunked over the limit in a size line", chunked + "5;" + std::string(100, 'e') + "\r\nhello\r\n0\r\n\r\n",
         50, false},
        {"chunked over the limit in the trailers", chunked + "0\r\nX: " + std::string(100, 't') + "\r\n\r\n", 50,
         false},
        {"chunked malformed", chunked + "zz\r\n", 100, false},
        {"invalid framing", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\nabc", 100, false},
        {"client waits for a 100", expect, 100, false},
        {"client was sent a 100", expect, 100, true, true},
    };
    for (const Case& c : cases) {
        // `next` follows in every row, also after broken bodies, where it must not be reached.
        auto r = parse_text(c.request + next);
        ASSERT_TRUE(r.has_value()) << c.what;
        if (c.send_continue) {
            ASSERT_TRUE(r->send_continue().has_value()) << c.what;
        }
        const bool droppable = r->body_droppable(c.limit);
        // The && matters: a body that body_droppable rejects is not read at all, just as the
        // connection would leave it.
        const bool dropped = droppable && take_body(*r, -1, c.limit).has_value();
        EXPECT_EQ(dropped, c.consumed) << c.what;
        EXPECT_EQ(r->body_consumed(), c.consumed) << c.what;
        // The connection closes for a body it may not drop, and for one whose
        // drop failed (which marks the request so).
        EXPECT_EQ(!droppable || r->close_connection, !c.consumed) << c.what;
        if (c.consumed) {
            auto following = next_request(std::move(*r));
            ASSERT_TRUE(following.has_value()) << c.what << ": " << following.error();
            EXPECT_EQ(following->path, "/next") << c.what;
        }
    }
}

TEST(RequestFramingTest, ContinueGoesOutOnceForHttp11RequestsThatAskForIt) {
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    struct Case {
        std::string head; // request line and header lines
        bool expects;
    };
    // A 100 needs three things together: HTTP/1.1, the expectation, and a body still to come.
    // Length 0, no framing header and an unreadable length therefore all give false. The
    // expectation may be one element of a list, but it has to match whole: "100-continued" does
    // not count.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n", true},
        {"POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n", true},
        {"POST / HTTP/1.1\r\nExpect: 100-CONTINUE\r\nTransfer-Encoding: chunked\r\n", true},
        {"POST / HTTP/1.1\r\nExpect: foo, 100-continue\r\nContent-Length: 5\r\n", true},
        {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\n", false},
        {"POST / HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 5\r\n", false},
        {"POST / HTTP/1.1\r\nExpect: 100-continued\r\nContent-Length: 5\r\n", false},
        {"POST / HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 5\r\n", true},
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n", false},
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\n", false},
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: x\r\n", false},
    };
    for (const Case& c : cases) {
        auto r = parse_text(c.head + "\r\n");
        ASSERT_TRUE(r.has_value()) << c.head;
        EXPECT_EQ(r->expects_continue(), c.expects) << c.head;
        // Before anything is sent or read, waiting for the 100 is the same as expecting it.
        EXPECT_EQ(r->awaits_continue(), c.expects) << c.head;
        // Called twice on purpose. The output checked below must hold a single interim response,
        // and a request that expects none must get nothing and no error.
        ASSERT_TRUE(r->send_continue().has_value()) << c.head;
        ASSERT_TRUE(r->send_continue().has_value()) << c.head;
        EXPECT_EQ(r->stream.inner().output(), c.expects ? kContinue : "") << c.head;
        EXPECT_EQ(r->continue_sent(), c.expects) << c.head;
        // False in both kinds of row, either because the 100 went out or because none was asked
        // for.
        EXPECT_FALSE(r->awaits_continue()) << c.head;
    }

    // Once the body is read there is nothing left to invite.
    auto read_first = parse_text("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab");
    // The client sent its body without waiting. Reading it settles the matter, so a later
    // send_continue succeeds and writes nothing.
    ASSERT_TRUE(take_body(*read_first, -1).has_value());
    EXPECT_FALSE(read_first->awaits_continue());
    ASSERT_TRUE(read_first->send_continue().has_value());
    EXPECT_EQ(read_first->stream.inner().output(), "");
}

TEST(RequestTest, PipelinedRequestsShareTheBufferedStream) {
    auto first = parse_text("GET /one HTTP/1.1\r\nA: 1\r\n\r\nGET /two HTTP/1.0\r\nB: 2\r\n\r\n");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->path, "/one");
    // Changes the response side of the first exchange, so that the checks on the second can show
    // that the status and the headers were reset.
    first->status = 404;
    first->set_header("X", "y");
    auto second = next_request(std::move(*first));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->path, "/two");
    EXPECT_EQ(second->version, 1.0f);
    EXPECT_EQ(as_map(second->headers), (Params{{"B", "2"}}));
    EXPECT_EQ(second->status, 200);
    EXPECT_TRUE(second->response_headers.empty());
    // The stream is at its end now. That reads as an empty request line, so the failure is the one
    // for an empty method and not a distinct end-of-stream result.
    auto third = next_request(std::move(*second));
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), "Couldn't parse request method \"\"");
}

TEST(RequestTest, LocalPathStaysUnderTheWorkingDirectory) {
    // Taken at run time, as the expected paths below are this root with the row's suffix appended.
    const std::string root = *os::working_directory().value();
    struct Case {
        std::string path;
        std::string result; // relative to the root; "!" for refused
    };
    // "/" and "" both name the root, since just the first character is dropped. A doubled slash
    // vanishes inside the path but is refused at its start. ".." counts as a whole component
    // alone, so "..a" and "b.." are plain names, and a backslash separates nothing. "/a/../../x"
    // is refused because its second ".." would leave the root, while "/a/.." ends exactly on it. A
    // trailing slash is kept. The last row gives the length 5 so that its NUL survives.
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
        // Set directly, so the rows test the mapping alone, without the splitting and
        // percent-decoding of a request line.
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
    // Holds the spots where a cut could hurt: percent escapes, a two-byte UTF-8 character written
    // as two escapes, CRLF pairs and the empty line at the end.
    const std::string text = "GET /s%20p?q=%C3%A9 HTTP/1.1\r\nHost: example\r\nConnection: keep-alive\r\n\r\n";
    auto check = [](const Request& r, const std::string& what) {
        EXPECT_EQ(r.path, "/s p") << what;
        EXPECT_EQ(as_map(r.params), (Params{{"q", "\xc3\xa9"}})) << what;
        EXPECT_EQ(as_map(r.headers), (Params{{"Host", "example"}, {"Connection", "keep-alive"}})) << what;
    };
    // The bound is inclusive, so the first and the last round send an empty piece on one side and
    // the whole text on the other.
    for (std::size_t split = 0; split <= text.size(); ++split) {
        auto [client, server] = testing::loopback_pair();
        // The writer copies the descriptor's number, and `client` stays open until the round ends.
        // The parse therefore has to finish at the empty line and cannot rely on the peer closing.
        std::thread writer([&, fd = client.get()] {
            testing::send_all(fd, std::string_view(text).substr(0, split));
            // Gives the reader a chance to see the first piece alone. The kernel may still deliver
            // both together, so a single round does not guarantee a split read.
            std::this_thread::yield();
            testing::send_all(fd, std::string_view(text).substr(split));
        });
        auto r = testing::parse_request(BufferedStream(HttpStream::tcp(std::move(server))));
        // Joined before the ASSERT below: a failing ASSERT returns from the test, and destroying a
        // std::thread that is still joinable ends the process.
        writer.join();
        ASSERT_TRUE(r.has_value()) << "split " << split;
        check(*r, "split " + std::to_string(split));
    }
    auto [client, server] = testing::loopback_pair();
    std::thread writer([&, fd = client.get()] {
        // TCP_NODELAY turns off the gathering of small writes, so single bytes go out as they are
        // written instead of being merged while an acknowledgement is awaited.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (char c : text)
            testing::send_all(fd, std::string_view(&c, 1));
    });
    auto r = testing::parse_request(BufferedStream(HttpStream::tcp(std::move(server))));
    writer.join();
    ASSERT_TRUE(r.has_value());
    check(*r, "byte by byte");
}

// A chunked upload arriving in two sends split at every offset, and one byte
// at a time, decodes as it does in one piece, read as its bytes come.
TEST(RequestTcpTest, ChunkedBodySplitAtEveryOffsetDecodesTheSame) {
    // Chunks of 5, 1 and hexadecimal 10 = 16 bytes, which decode to 22. The quoted extension holds
    // a ";" and a trailer field follows the last chunk, so the splits also fall inside those.
    const std::string text = "POST /u HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n"
                             "5;ext=\"a;b\"\r\nhello\r\n1\r\n \r\n10\r\n0123456789abcdef\r\n"
                             "0\r\nTrailer: x\r\n\r\n";
    const std::string decoded = "hello 0123456789abcdef";
    // As a lambda, it is left alone by a failing ASSERT inside it. Control returns to the loop,
    // which still joins its writer.
    auto receive = [&](os::UniqueFd server, const std::string& what) {
        // Non-blocking, so that reads can find a line or a chunk half arrived and the decoder has
        // to resume from its saved state. The 5 s limit ends a wait for bytes that do not come.
        auto r = testing::parse_request(server_stream(std::move(server), 5000ms));
        ASSERT_TRUE(r.has_value()) << what;
        testing::ScratchFile file;
        auto read = take_body(*r, file.fd());
        ASSERT_TRUE(read.has_value()) << what << ": " << read.error();
        EXPECT_EQ(file.content(), decoded) << what;
    };
    for (std::size_t split = 0; split <= text.size(); ++split) {
        auto [client, server] = testing::loopback_pair();
        std::thread writer([&, fd = client.get()] {
            testing::send_all(fd, std::string_view(text).substr(0, split));
            std::this_thread::yield();
            testing::send_all(fd, std::string_view(text).substr(split));
        });
        receive(std::move(server), "split " + std::to_string(split));
        writer.join();
    }
    auto [client, server] = testing::loopback_pair();
    std::thread writer([&, fd = client.get()] {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (char c : text)
            testing::send_all(fd, std::string_view(&c, 1));
    });
    receive(std::move(server), "byte by byte");
    writer.join();
}

TEST(RequestTcpTest, PeerClosingMidBodyFailsTheBody) {
    auto [client, server] = testing::loopback_pair();
    // Sent from this thread before anyone reads, which works because these few bytes fit into the
    // socket's buffers.
    testing::send_all(client.get(), "POST /u HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + std::string(1500, 'x'));
    auto r = testing::parse_request(BufferedStream(HttpStream::tcp(std::move(server))));
    ASSERT_TRUE(r.has_value());
    // Closed after the head was parsed. The 1500 bytes already sent are still delivered before the
    // end of the stream shows, so they must reach the file.
    client.reset();
    testing::ScratchFile file;
    auto e = take_body(*r, file.fd());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), "failed to fill whole buffer");
    EXPECT_EQ(file.content(), std::string(1500, 'x'));
    EXPECT_TRUE(r->close_connection);
}

// read_body_nowait stores the body in a file, sets the body's state, and
// leaves the next request on the connection.
TEST(RequestFramingTest, ReadBodyNowaitStoresTheBodyAndLeavesTheNextRequest) {
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    const std::string chunked = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::string request;
        std::string stored;
        std::string error; // "" when the body is read whole
    };
    // `stored` also states what a failure leaves behind: the bytes before an early end are kept,
    // "hel" of a chunk of 5 included, whereas a malformed size line or a refused framing stores
    // nothing.
    const Case cases[] = {
        {"length", "POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + next, "hello", ""},
        {"length past the read buffer",
         "POST /u HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'L') + next, std::string(20000, 'L'),
         ""},
        {"length 0", "POST /u HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + next, "", ""},
        {"no framing", "POST /u HTTP/1.1\r\n\r\n" + next, "", ""},
        {"chunked", chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + next, "hello world", ""},
        {"length ends early", "POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "abc",
         "failed to fill whole buffer"},
        {"chunked ends early", chunked + "5\r\nhel", "hel", "chunked body ended early"},
        {"chunk size malformed", chunked + "zz\r\nhello\r\n0\r\n\r\n", "", "malformed chunk size line"},
        {"framing invalid", "POST /u HTTP/1.1\r\nContent-Length: abc\r\n\r\nabc", "",
         "request body framing is invalid"},
    };
    for (const Case& c : cases) {
        auto request = parse_text(c.request);
        ASSERT_TRUE(request.has_value()) << c.name;
        testing::ScratchFile file;
        auto r = take_body(*request, file.fd());
        // Turns success into the empty string, so that one comparison covers both outcomes and a
        // mismatch prints the unexpected error text.
        EXPECT_EQ(r ? "" : r.error(), c.error) << c.name;
        EXPECT_EQ(file.content(), c.stored) << c.name;
        EXPECT_EQ(request->body_consumed(), c.error.empty()) << c.name;
        // Success keeps the connection usable and a failure closes it; body_consumed() above is
        // the exact opposite in these rows.
        EXPECT_EQ(request->close_connection, !c.error.empty()) << c.name;
        if (c.error.empty()) {
            // Nothing more is read once the body is consumed.
            auto again = request->read_body_nowait(file.fd(), kNoLimit);
            ASSERT_TRUE(again.has_value()) << c.name;
            EXPECT_TRUE(again->done && !again->moved) << c.name;
            auto following = next_request(std::move(*request));
            ASSERT_TRUE(following.has_value()) << c.name << ": " << following.error();
            EXPECT_EQ(following->path, "/next") << c.name;
        }
    }
}

// read_body_nowait, as the connection reads a body: stored bytes are bounded
// by the limit of decoded bytes, dropped ones by the bytes on the wire.
TEST(RequestFramingTest, ReadBodyNowaitKeepsItsLimit) {
    const std::string chunked = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"; // 11 bytes decoded, 26 on the wire
    struct Case {
        std::string name;
        std::string request;
        bool store;
        std::uint64_t limit;
        std::string stored;
        std::string error; // "" when the body is read whole
    };
    // A Length of 6 against 5 fails before anything is stored, as the size is known up front.
    // Chunks are checked one by one: with a limit of 10, "hello" is stored, and the second chunk's
    // 6 bytes would make 11, so none of it is written. Dropping the same body counts its 26 wire
    // bytes, size lines and CRLFs included, and so fails at 25.
    const Case cases[] = {
        {"length at the limit", "POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true, 5, "hello", ""},
        {"length past the limit", "POST /u HTTP/1.1\r\nContent-Length: 6\r\n\r\nhello!", true, 5, "",
         "request body larger than the upload size limit"},
        {"chunked at the limit", chunked + body, true, 11, "hello world", ""},
        {"chunked past the limit", chunked + body, true, 10, "hello", "request body larger than the upload size limit"},
        {"chunked dropped within the wire limit", chunked + body, false, 26, "", ""},
        {"chunked dropped past the wire limit", chunked + body, false, 25, "", "chunked body longer than the limit"},
    };
    for (const Case& c : cases) {
        auto request = parse_text(c.request);
        ASSERT_TRUE(request.has_value()) << c.name;
        testing::ScratchFile file;
        // Calls the method directly instead of take_body; with the whole text in the stream, one
        // call gets to the end or to the error.
        auto r = request->read_body_nowait(c.store ? file.fd() : -1, c.limit);
        EXPECT_EQ(r ? "" : r.error(), c.error) << c.name;
        // `r` is tested first, since reading `done` from a failed outcome would be undefined.
        EXPECT_EQ(r && r->done, c.error.empty()) << c.name;
        EXPECT_EQ(file.content(), c.stored) << c.name;
        // The flag is for the stored body's limit. The dropped body that passes its wire limit
        // fails with another text and leaves the flag false.
        EXPECT_EQ(request->body_over_limit(), c.error == "request body larger than the upload size limit") << c.name;
        EXPECT_EQ(request->body_consumed(), c.error.empty()) << c.name;
        EXPECT_EQ(request->close_connection, !c.error.empty()) << c.name;
    }
}

TEST(RequestTcpTest, LargeBodyToFileLeavesThePipelinedRequest) {
    auto [client, server] = testing::loopback_pair();
    // 5 MiB, far more than the read buffer holds, with the next request sent directly behind it.
    // The i / 4093 term keeps the pattern from repeating every 256 bytes.
    std::string body(5 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
    // Sending runs beside the reading, because a body of this size may not fit into the socket's
    // buffers and would block a single thread. A jthread joins when it is destroyed, so an ASSERT
    // may return early, and `body` and `client` are declared before it and outlive it.
    std::jthread sender([&, fd = client.get()] {
        testing::send_all(fd, "POST /u HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                                  "GET /next HTTP/1.1\r\n\r\n");
    });
    // A read past what was sent fails at the stall limit instead of waiting
    // for ever.
    auto request = testing::parse_request(server_stream(std::move(server), 5000ms));
    ASSERT_TRUE(request.has_value()) << request.error();
    testing::ScratchFile file;
    auto r = take_body(*request, file.fd());
    ASSERT_TRUE(r.has_value()) << r.error();
    // Compared inside EXPECT_TRUE on purpose: a failing EXPECT_EQ would try to print megabytes.
    EXPECT_TRUE(file.content() == body);
    auto following = next_request(std::move(*request));
    ASSERT_TRUE(following.has_value()) << following.error();
    EXPECT_EQ(following->path, "/next");
}

// A Length body is stored from the bytes that came with the head, then from
// the stream, after what the file held, and the next byte stays on the
// connection, whatever the read buffer's size.
TEST(RequestFramingTest, LengthBodyIsStoredFromTheBufferThenTheStream) {
    struct Case {
        std::size_t capacity;
        std::size_t count;
    };
    // Counts around a buffer of 8192: nothing, one byte, nearly full, exactly its size and several
    // times as much. The last pair turns it round, with a buffer of 4 bytes and a body of 3 MiB,
    // so that practically nothing can come from the buffer.
    const Case cases[] = {{8192, 0}, {8192, 1}, {8192, 8000}, {8192, 8192}, {8192, 70000}, {4, 3 << 20}};
    for (const Case& c : cases) {
        const std::string payload = pattern(c.count);
        auto request = testing::parse_request(BufferedStream(
            HttpStream::memory("POST /u HTTP/1.1\r\nContent-Length: " + std::to_string(c.count) + "\r\n\r\n" +
                               payload + "tail\n"),
            c.capacity));
        ASSERT_TRUE(request.has_value()) << c.count << ": " << request.error();
        testing::ScratchFile file;
        // Moves the descriptor's offset to 3. The body is written from the current offset, so a
        // reader that wrote from position 0 would overwrite "pre".
        ASSERT_EQ(::write(file.fd(), "pre", 3), 3);
        auto r = take_body(*request, file.fd());
        ASSERT_TRUE(r.has_value()) << c.count << ": " << r.error();
        EXPECT_TRUE(file.content() == "pre" + payload) << c.count;
        std::string line;
        // Five bytes, the whole of "tail\n": the line starts exactly where the body ended.
        EXPECT_EQ(request->stream.read_line(line).value(), 5u) << c.count;
        EXPECT_EQ(line, "tail\n") << c.count;
    }
    // A stream that ends before the announced length.
    struct Short {
        std::size_t announced;
        std::string sent;
    };
    // One body lacks a single byte, the other more than half, and both have to keep what arrived.
    const Short short_cases[] = {{4, "abc"}, {1024, std::string(500, 'x')}};
    for (const Short& c : short_cases) {
        auto short_body =
            parse_text("POST /u HTTP/1.1\r\nContent-Length: " + std::to_string(c.announced) + "\r\n\r\n" + c.sent);
        ASSERT_TRUE(short_body.has_value()) << c.announced;
        testing::ScratchFile file;
        auto r = take_body(*short_body, file.fd());
        ASSERT_FALSE(r.has_value()) << c.announced;
        EXPECT_EQ(r.error(), "failed to fill whole buffer") << c.announced;
        EXPECT_EQ(file.content(), c.sent) << c.announced;
    }
}

// Over a socket the body's bytes past the buffer are spliced into the file
// (64 KiB and more left to come) or read in large pieces; either way exactly
// the announced bytes land in the file after what it held, and the next byte
// stays on the connection.
TEST(RequestTcpTest, LengthBodyMovesExactlyTheAnnouncedBytes) {
    struct Case {
        std::string_view name;
        std::size_t count;
        bool nonblocking;
        bool append; // O_APPEND: the file takes no spliced writes
    };
    // 65535 and 65536 lie on either side of the splice minimum. (1 << 20) + 1 = 1048577 leaves one
    // byte after a full 1 MiB pipe, and (3 << 20) + 7 = 3145735 needs several rounds and ends in a
    // small remainder, where an error in counting would show.
    const Case cases[] = {
        {"empty", 0, false, false},
        {"one byte, in the read buffer", 1, false, false},
        {"one below the splice minimum", 65535, false, false},
        {"at the splice minimum", 65536, false, false},
        {"one past a 1 MiB pipe", (1 << 20) + 1, false, false},
        {"several pipes", (3 << 20) + 7, false, false},
        {"several pipes, non-blocking", (3 << 20) + 7, true, false},
        {"into a file without spliced writes", (3 << 20) + 7, false, true},
        {"into a file without spliced writes, non-blocking", 100000, true, true},
    };
    for (const Case& c : cases) {
        auto [client, server] = testing::loopback_pair();
        BufferedStream s = server_stream(std::move(server), c.nonblocking ? std::optional(5000ms) : std::nullopt);
        // A read past the count fails instead of waiting for ever.
        if (!c.nonblocking) {
            // Set through the stream, which has owned the descriptor since server_stream. A
            // non-blocking row has the stall limit for the same purpose.
            set_receive_timeout(s.inner().fd(), 5000ms);
        }
        const std::string payload = pattern(c.count);
        // Joined by its destructor at the end of the round, before `payload` and `client`, which
        // it uses, are destroyed.
        std::jthread sender([&, fd = client.get()] {
            testing::send_all(fd, "POST /u HTTP/1.1\r\nContent-Length: " + std::to_string(c.count) + "\r\n\r\n" +
                                      payload + "tail\n");
        });
        auto request = testing::parse_request(std::move(s));
        ASSERT_TRUE(request.has_value()) << c.name << ": " << request.error();
        testing::ScratchFile file;
        ASSERT_EQ(::write(file.fd(), "pre", 3), 3);
        // O_APPEND is added after "pre" is written. Linux refuses to splice into a file opened for
        // appending, so the reader has to fall back to ordinary writes without losing bytes it
        // already took from the socket.
        if (c.append) {
            ASSERT_EQ(::fcntl(file.fd(), F_SETFL, O_APPEND), 0);
        }
        auto r = take_body(*request, file.fd());
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_TRUE(file.content() == "pre" + payload) << c.name;
        std::string line;
        // The sender adds a line after the body; if the reader had taken too much, its start would
        // be gone, and if too little, body bytes would come first.
        ASSERT_TRUE(request->stream.read_line(line).has_value()) << c.name;
        EXPECT_EQ(line, "tail\n") << c.name;
    }
}

// A Length body over a socket fails when the peer ends it early or the file
// cannot take it, what arrived staying in the file; a peer that stops
// sending leaves the body waiting, not failed (the connection fails it at its
// stall limit: ConnectionBodyTest.BrokenOrStalledBodyFailsItsReceiver).
TEST(RequestTcpTest, LengthBodyFailsOnAnEarlyEndOrAFullDeviceAndWaitsOnAStall) {
    // Half of the announced bytes are sent, so the body is certain to be incomplete, while 100000
    // is still above the splice minimum of 65536.
    constexpr std::size_t kAnnounced = 200000;
    constexpr std::size_t kSent = 100000;
    struct Case {
        std::string_view name;
        bool peer_closes;
        std::optional<std::chrono::milliseconds> stall; // non-blocking with this stall limit
        bool receive_timeout;                           // blocking with a 200 ms receive timeout
        bool full_device;                               // the file is /dev/full
        std::string error;                              // "": the body waits for more
    };
    // The two stall rows expect no error: read_body_nowait reports that nothing more has come, and
    // giving up is left to its caller. The full device is the one row in which the peer sends
    // everything, so that the write is the only thing that can fail.
    const Case cases[] = {
        {"peer closes mid-body", true, std::nullopt, false, false, "failed to fill whole buffer"},
        {"peer closes mid-body, non-blocking", true, 5000ms, false, false, "failed to fill whole buffer"},
        {"peer stalls past the stall limit", false, 200ms, false, false, ""},
        {"peer stalls past the receive timeout", false, std::nullopt, true, false, ""},
        {"file system full", false, std::nullopt, false, true, "No space left on device"},
    };
    for (const Case& c : cases) {
        auto [client, server] = testing::loopback_pair();
        const std::string head = "POST /u HTTP/1.1\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\n";
        const std::string payload = pattern(c.full_device ? kAnnounced : kSent);
        // Sent by this thread before anything is read, so head and payload have to fit into the
        // socket buffers of the loopback pair.
        testing::send_all(client.get(), head + payload);
        if (c.peer_closes)
            client.reset();
        BufferedStream s = server_stream(std::move(server), c.stall);
        if (c.receive_timeout) {
            set_receive_timeout(s.inner().fd(), 200ms);
        }
        auto request = testing::parse_request(std::move(s));
        ASSERT_TRUE(request.has_value()) << c.name << ": " << request.error();
        testing::ScratchFile scratch;
        // With -1 the handle owns nothing, and the row writes to the scratch file instead.
        os::UniqueFd full(c.full_device ? ::open("/dev/full", O_WRONLY | O_CLOEXEC) : -1);
        const int fd = c.full_device ? full.get() : scratch.fd();
        ASSERT_GE(fd, 0) << c.name;
        if (c.error.empty()) {
            // Everything sent is queued on the socket already: the reader
            // takes it and then reports that nothing more has come.
            std::expected<BodyProgress, std::string> progress;
            // Repeats while a call still moved bytes, as one call need not take everything that is
            // queued. The first call that moves nothing marks the point where the reader would
            // have to wait.
            do {
                progress = request->read_body_nowait(fd, kNoLimit);
                ASSERT_TRUE(progress.has_value()) << c.name << ": " << progress.error();
            } while (progress->moved);
            EXPECT_FALSE(progress->done) << c.name;
            EXPECT_FALSE(request->body_consumed()) << c.name;
            // Waiting is not a failure: the body stays unread and the connection stays open, so a
            // later call could go on from here.
            EXPECT_FALSE(request->close_connection) << c.name;
            EXPECT_TRUE(scratch.content() == payload) << c.name << ": what arrived is in the file";
            continue;
        }
        auto r = take_body(*request, fd);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_TRUE(request->close_connection) << c.name;
        // Nothing can be read back from /dev/full, so the check of what arrived applies to the
        // rows that wrote to the scratch file.
        if (!c.full_device) {
            EXPECT_TRUE(scratch.content() == payload) << c.name << ": what arrived is in the file";
        }
    }
}

} // namespace
} // namespace brenvale::http
