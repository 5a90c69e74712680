// HTTP/1.1 as clients speak it, over raw sockets against the real binary:
// pipelined requests, announced closes, 100-continue, chunked uploads, body
// framing errors and the draining of bodies that no handler reads. Each table
// row gives the bytes a client sends and the exact bytes it must get back,
// whether the server ends the connection, and what the root holds after it.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

namespace brenvale::e2e {
namespace {

using namespace std::chrono_literals;

std::string response(const std::string& status_line, const std::vector<std::string>& headers,
                     const std::string& body = "") {
    std::string out = status_line + "\r\n";
    for (const std::string& h : headers)
        out += h + "\r\n";
    return out + "\r\n" + body;
}

// Where a response carries "Connection". The connection loop sets it before
// the handler runs (first in the head); a close decided while the head goes
// out (a body without a length, a request body left unread) comes last.
enum class Conn { None, KeepAlive, Close, CloseLast };

// The time every served file is given (write_file), and the validators that
// a one-byte file of that time is answered with.
constexpr std::int64_t kFileTime = 1700000000;
const std::string kOneByteTag = "ETag: \"1-17979cfe362a0000\"";
const std::string kFileDate = "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT";

void write_file(const TempDir& root, const std::string& name, const std::string& content) {
    root.write(name, content);
    root.set_times(name, kFileTime);
}

// GET of a one-byte text file written by write_file.
std::string file(char body, Conn conn = Conn::None) {
    std::vector<std::string> h = {"Accept-Ranges: bytes", "Content-Type: text/plain", "Content-Length: 1", kOneByteTag,
                                  kFileDate};
    if (conn == Conn::KeepAlive)
        h.insert(h.begin(), "Connection: keep-alive");
    if (conn == Conn::Close)
        h.insert(h.begin(), "Connection: close");
    if (conn == Conn::CloseLast)
        h.push_back("Connection: close");
    return response("HTTP/1.1 200 OK", h, std::string(1, body));
}

// An error page as the file handlers and the route table answer it.
std::string error(const std::string& status, Conn conn, const std::string& version = "HTTP/1.1") {
    const std::string body = error_page(status);
    std::vector<std::string> h = {"Accept-Ranges: bytes", "Content-Type: text/html",
                                  "Content-Length: " + std::to_string(body.size())};
    if (conn == Conn::Close)
        h.insert(h.begin(), "Connection: close");
    if (conn == Conn::CloseLast)
        h.push_back("Connection: close");
    return response(version + " " + status, h, body);
}

// The answer to a stored upload: no length, so it always ends the connection.
std::string stored(Conn conn, const std::string& version = "HTTP/1.1") {
    return conn == Conn::CloseLast ? response(version + " 200 OK", {"Accept-Ranges: bytes", "Connection: close"})
                                   : response(version + " 200 OK", {"Connection: close", "Accept-Ranges: bytes"});
}

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string get(const std::string& path, const std::string& connection = "") {
    return "GET " + path + " HTTP/1.1\r\n" + (connection.empty() ? "" : "Connection: " + connection + "\r\n") + "\r\n";
}

// Every name in `dir` (hidden ones included), sorted.
std::set<std::string> names(const TempDir& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        out.insert(e.path().filename().string());
    return out;
}

// A server with keep-alive on, the root holding a.txt = "A" and b.txt = "B".
struct KeptAliveServer {
    explicit KeptAliveServer(std::vector<std::string> extra = {}) : server(args(std::move(extra))) {
        write_file(server.root(), "a.txt", "A");
        write_file(server.root(), "b.txt", "B");
    }
    static Options args(std::vector<std::string> extra) {
        std::vector<std::string> a = {"-k", "5", "-r", "3"};
        a.insert(a.end(), extra.begin(), extra.end());
        return Options(a);
    }
    ServerProcess server;
};

struct WireCase {
    const char* what;
    std::string request;  // sent in one piece
    std::string expected; // everything the server sends before it closes
};

// Sends each row's bytes in one piece on a new connection and expects exactly
// its answers, then the server's close (every row ends with one).
void expect_rows(const ServerProcess& server, const std::vector<WireCase>& rows, bool half_close = false) {
    for (const WireCase& c : rows) {
        Reply r = ask_once(server.port(), c.request, half_close, 5s);
        EXPECT_EQ(r.bytes, c.expected) << c.what;
        EXPECT_TRUE(r.closed) << c.what;
    }
}

TEST(PipeliningE2E, RequestsInOneSendAreAnsweredInOrderUpToTheCapAndClose) {
    KeptAliveServer s; // -k 5 -r 3
    const std::string keep = get("/a.txt", "keep-alive");
    expect_rows(s.server, {
                              {"two requests", keep + get("/b.txt", "close"), file('A') + file('B', Conn::Close)},
                              {"three requests", keep + get("/b.txt") + get("/a.txt", "close"),
                               file('A') + file('B', Conn::KeepAlive) + file('A', Conn::Close)},
                              {"four requests, the third reaches the cap of 3",
                               keep + get("/b.txt") + get("/a.txt") + get("/b.txt"),
                               file('A') + file('B', Conn::KeepAlive) + file('A', Conn::Close)},
                              {"close in the middle ends there", keep + get("/b.txt", "close") + get("/a.txt"),
                               file('A') + file('B', Conn::Close)},
                              {"a missing file between two", keep + get("/none") + get("/b.txt", "close"),
                               file('A') +
                                   response("HTTP/1.1 404 NOT FOUND",
                                            {"Connection: keep-alive", "Accept-Ranges: bytes",
                                             "Content-Type: text/html", "Content-Length: 173"},
                                            error_page("404 NOT FOUND")) +
                                   file('B', Conn::Close)},
                          });
}

// Sent one request at a time, each answer read before the next request.
TEST(AnnouncedCloseE2E, EveryResponseBeforeACloseSaysSoAndOthersAreUnchanged) {
    KeptAliveServer kept;             // -k 5 -r 3
    ServerProcess off({{"-r", "3"}}); // keep-alive off
    write_file(off.root(), "a.txt", "A");
    struct Step {
        std::string request;
        std::string expected;
    };
    struct Case {
        const char* what;
        const ServerProcess* server;
        std::vector<Step> steps; // the server closes after the last
    };
    const std::string keep = get("/a.txt", "keep-alive");
    const Case cases[] = {
        {"no keep-alive asked", &kept.server, {{get("/a.txt"), file('A', Conn::Close)}}},
        {"HTTP/1.0 without keep-alive",
         &kept.server,
         {{"GET /a.txt HTTP/1.0\r\n\r\n",
           "HTTP/1.0 200 OK\r\nConnection: close\r\nAccept-Ranges: bytes\r\nContent-Type: text/plain\r\n"
           "Content-Length: 1\r\n" + kOneByteTag + "\r\n" + kFileDate + "\r\n\r\nA"}}},
        {"keep-alive in other letter case",
         &kept.server,
         {{get("/a.txt", "Keep-Alive"), file('A')}, {get("/b.txt", "Close"), file('B', Conn::Close)}}},
        {"keep-alive off (-k 0)", &off, {{keep, file('A', Conn::Close)}}},
        {"the request cap",
         &kept.server,
         {{keep, file('A')}, {get("/b.txt"), file('B', Conn::KeepAlive)}, {get("/a.txt"), file('A', Conn::Close)}}},
        {"close asked on a later request",
         &kept.server,
         {{keep, file('A')}, {get("/b.txt", "close"), file('B', Conn::Close)}}},
        {"an upload's answer has no length",
         &kept.server,
         {{"POST /up.txt HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nup", stored(Conn::CloseLast)}}},
        {"an upload's answer on a kept connection",
         &kept.server,
         {{keep, file('A')},
          {"POST /up.txt HTTP/1.1\r\nContent-Length: 2\r\n\r\nup",
           response("HTTP/1.1 200 OK", {"Connection: close", "Accept-Ranges: bytes"})}}},
    };
    for (const Case& c : cases) {
        Client client(c.server->port());
        for (const Step& step : c.steps) {
            client.send(step.request);
            EXPECT_EQ(client.read_response(5s), step.expected) << c.what << ": " << step.request;
        }
        EXPECT_TRUE(client.closed_by_peer()) << c.what;
    }

    // A connection that stays open is answered as before, and the idle
    // deadline closes it without a word.
    ServerProcess brief({{"-k", "1"}});
    write_file(brief.root(), "a.txt", "A");
    Client client(brief.port());
    client.send(get("/a.txt", "keep-alive"));
    EXPECT_EQ(client.read_response(5s), file('A'));
    client.send(get("/a.txt"));
    EXPECT_EQ(client.read_response(5s), file('A', Conn::KeepAlive));
    EXPECT_EQ(client.read_all(3s), "");
}

TEST(ContinueE2E, InvitedOnlyWhenTheBodyWillBeRead) {
    KeptAliveServer s;
    ServerProcess read_only({{"-k", "5", "--read-only"}});
    const TempDir& root = s.server.root();

    // The interim answer comes first; the body follows it, then the final one.
    for (const std::string connection : {"", "Connection: keep-alive\r\n"}) {
        Client c(s.server.port());
        c.send("POST /up.txt HTTP/1.1\r\n" + connection + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        EXPECT_EQ(c.read_response(5s), kContinue) << connection;
        c.send("hello");
        EXPECT_EQ(c.read_all(5s), stored(connection.empty() ? Conn::Close : Conn::CloseLast)) << connection;
        EXPECT_EQ(root.read("up.txt"), "hello") << connection;
    }

    // Refused before the body is read: the final answer at once, without the
    // 100 (the client never sends its body), then the close.
    struct Case {
        const char* what;
        const ServerProcess* server;
        std::string target;
        std::string expected;
    };
    const Case cases[] = {
        {"missing directory", &s.server, "/no/dir/x.txt", error("404 NOT FOUND", Conn::CloseLast)},
        {"a directory", &s.server, "/", error("404 NOT FOUND", Conn::CloseLast)},
        {"outside the root", &s.server, "/../x.txt", error("500 INTERNAL SERVER ERROR", Conn::CloseLast)},
        {"read-only server", &read_only, "/x.txt",
         response("HTTP/1.1 403 FORBIDDEN",
                  {"Accept-Ranges: bytes", "Content-Type: text/html", "Content-Length: 173", "Connection: close"},
                  error_page("403 FORBIDDEN"))},
    };
    for (const Case& c : cases) {
        Reply r =
            ask_once(c.server->port(),
                     "POST " + c.target +
                         " HTTP/1.1\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
                     false, 5s);
        EXPECT_EQ(r.bytes, c.expected) << c.what;
        EXPECT_TRUE(r.closed) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(read_only.root().at("x.txt")));

    // HTTP/1.0 has no interim answers: the body arrives with the head.
    Reply old = ask_once(s.server.port(),
                         "POST /old.txt HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", false, 5s);
    EXPECT_EQ(old.bytes, stored(Conn::Close, "HTTP/1.0"));
    EXPECT_TRUE(old.closed);
    EXPECT_EQ(root.read("old.txt"), "abc");
    EXPECT_EQ(names(root), (std::set<std::string>{"a.txt", "b.txt", "old.txt", "up.txt"}));
}

TEST(ChunkedUploadE2E, StoresTheDecodedBytesOrLeavesThePreviousFile) {
    KeptAliveServer s;
    const TempDir& root = s.server.root();
    const std::string head = "POST /c.txt HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;
        std::optional<std::string> stored; // nullopt: the previous content stays
    };
    const std::string big(100000, 'z');
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", big.size());
    const Case cases[] = {
        {"two chunks, an extension, a trailer", head + "3;name=value\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n",
         "abcde"},
        {"upper-case hex, coding in other case",
         "POST /c.txt HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: "
         "Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
         "0123456789"},
        {"a chunk larger than the read buffer", head + size_line + big + "\r\n0\r\n\r\n", big},
        {"empty body", head + "0\r\n\r\n", ""},
        {"malformed size line", head + "zz\r\nabc\r\n0\r\n\r\n", std::nullopt},
        {"chunk data not followed by CRLF", head + "3\r\nabcX\r\n0\r\n\r\n", std::nullopt},
        {"cut off in a chunk", head + "3\r\nabc\r\n5\r\nab", std::nullopt},
        {"cut off before the last chunk", head + "3\r\nabc\r\n", std::nullopt},
        {"cut off in the trailer", head + "3\r\nabc\r\n0\r\nX-Sum: 3\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        root.write("c.txt", "previous");
        // The client ends its side, so a cut-off body meets the end of the
        // stream instead of the stall limit.
        Reply r = ask_once(s.server.port(), c.request, true, 5s);
        EXPECT_EQ(r.bytes, c.stored ? stored(Conn::CloseLast) : error("500 INTERNAL SERVER ERROR", Conn::CloseLast))
            << c.what;
        EXPECT_TRUE(r.closed) << c.what;
        EXPECT_EQ(root.read("c.txt"), c.stored.value_or("previous")) << c.what;
        EXPECT_EQ(names(root), (std::set<std::string>{"a.txt", "b.txt", "c.txt"})) << c.what; // no temporary file
    }
    const std::string err = s.server.err();
    EXPECT_NE(err.find("ERROR: malformed chunk size line\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR: chunked body ended early\n"), std::string::npos) << err;
}

TEST(FramingE2E, BodiesThatCannotBeDelimitedAreRefusedAndClose) {
    KeptAliveServer s;
    const TempDir& root = s.server.root();
    const std::string post = "POST /f.txt HTTP/1.1\r\nConnection: keep-alive\r\n";
    // A refusal that the route table makes before any handler: "Connection:
    // close" is set after the pre-interceptors.
    auto refused = [](const std::string& status, const std::string& version = "HTTP/1.1") {
        const std::string body = error_page(status);
        return response(version + " " + status,
                        {"Accept-Ranges: bytes", "Connection: close", "Content-Type: text/html",
                         "Content-Length: " + std::to_string(body.size())},
                        body);
    };
    struct Case {
        const char* what;
        std::string request;
        std::string expected;
        std::optional<std::string> stored; // nullopt: f.txt is not created
    };
    const Case cases[] = {
        {"gzip", post + "Transfer-Encoding: gzip\r\n\r\nxx", refused("501 NOT IMPLEMENTED"), std::nullopt},
        {"chunked, then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
         refused("501 NOT IMPLEMENTED"), std::nullopt},
        {"gzip on a line of its own", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
         refused("501 NOT IMPLEMENTED"), std::nullopt},
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", refused("400 BAD REQUEST"),
         std::nullopt},
        {"empty coding list", post + "Transfer-Encoding: \r\n\r\n", refused("400 BAD REQUEST"), std::nullopt},
        {"chunked in HTTP/1.0", "POST /f.txt HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         response("HTTP/1.0 400 BAD REQUEST",
                  {"Connection: close", "Accept-Ranges: bytes", "Content-Type: text/html", "Content-Length: 177"},
                  error_page("400 BAD REQUEST")),
         std::nullopt},
        {"length not a number", post + "Content-Length: abc\r\n\r\nxy", refused("400 BAD REQUEST"), std::nullopt},
        {"negative length", post + "Content-Length: -2\r\n\r\nxy", refused("400 BAD REQUEST"), std::nullopt},
        {"length past 64 bits", post + "Content-Length: 99999999999999999999\r\n\r\nxy", refused("400 BAD REQUEST"),
         std::nullopt},
        {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nxyz",
         refused("400 BAD REQUEST"), std::nullopt},
        {"a list of different lengths", post + "Content-Length: 2, 3\r\n\r\nxyz", refused("400 BAD REQUEST"),
         std::nullopt},
        {"white space before the colon", post + "Content-Length : 2\r\n\r\nxy", refused("400 BAD REQUEST"),
         std::nullopt},
        {"obsolete line folding", post + "X-A: 1\r\n Content-Length: 2\r\n\r\nxy", refused("400 BAD REQUEST"),
         std::nullopt},
        {"a folded line after the request line", post + "\tX-A: 1\r\n\r\n", refused("400 BAD REQUEST"), std::nullopt},
        // Accepted framings, for contrast.
        {"the same length twice", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nxy", stored(Conn::CloseLast),
         "xy"},
        {"lower-case content-length", post + "content-length: 2\r\n\r\nxy", stored(Conn::CloseLast), "xy"},
        {"upper-case TRANSFER-ENCODING", post + "TRANSFER-ENCODING: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n",
         stored(Conn::CloseLast), "xy"},
        {"a coding in other letter case", post + "Transfer-Encoding: Chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n",
         stored(Conn::CloseLast), "xy"},
        {"a coding with blanks after it", post + "Transfer-Encoding: chunked \t\r\n\r\n2\r\nxy\r\n0\r\n\r\n",
         stored(Conn::CloseLast), "xy"},
        {"a coding list with empty elements", post + "Transfer-Encoding: , chunked,\r\n\r\n1\r\nz\r\n0\r\n\r\n",
         stored(Conn::CloseLast), "z"},
        {"transfer coding and length",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
                "1\r\nq\r\n0\r\n\r\n",
         refused("400 BAD REQUEST"), std::nullopt},
        {"length and transfer coding", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
         refused("400 BAD REQUEST"), std::nullopt},
        {"neither header: an empty body", post + "\r\n", stored(Conn::CloseLast), ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(root.at("f.txt"));
        Reply r = ask_once(s.server.port(), c.request, false, 5s);
        EXPECT_EQ(r.bytes, c.expected) << c.what;
        EXPECT_TRUE(r.closed) << c.what;
        if (c.stored) {
            EXPECT_EQ(root.read("f.txt"), *c.stored) << c.what;
        }
        EXPECT_EQ(names(root), c.stored ? (std::set<std::string>{"a.txt", "b.txt", "f.txt"})
                                        : (std::set<std::string>{"a.txt", "b.txt"}))
            << c.what;
    }

    // Both headers on a GET: refused, and the request a peer in front may
    // have framed behind it (by the length) is never answered.
    expect_rows(s.server, {{"transfer coding and length on a GET",
                            "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
                            "Content-Length: 5\r\n\r\n0\r\n\r\n" +
                                get("/b.txt"),
                            refused("400 BAD REQUEST")}});
    EXPECT_EQ(s.server.out().find("GET /b.txt"), std::string::npos) << s.server.out();
}

// A request line whose version is not HTTP/1.0 or HTTP/1.1 and a header value
// with a NUL or a bare CR are answered with their refusal and the connection
// ends: a request sent behind one in the same send is never answered, and a
// refused upload stores nothing.
TEST(FramingE2E, MalformedVersionsAndHeaderValuesAreRefusedAndClose) {
    using namespace std::string_literals;
    KeptAliveServer s;
    const TempDir& root = s.server.root();
    const std::string hidden = get("/b.txt");
    // A refused request line: its header lines are never read, so the
    // connection loop announces the close before the route table does.
    auto line_refused = [](const std::string& status) {
        const std::string body = error_page(status);
        return response("HTTP/1.1 " + status,
                        {"Connection: close", "Accept-Ranges: bytes", "Content-Type: text/html",
                         "Content-Length: " + std::to_string(body.size())},
                        body);
    };
    auto refused = [](const std::string& status) {
        const std::string body = error_page(status);
        return response("HTTP/1.1 " + status,
                        {"Accept-Ranges: bytes", "Connection: close", "Content-Type: text/html",
                         "Content-Length: " + std::to_string(body.size())},
                        body);
    };
    struct Case {
        const char* what;
        std::string request; // followed by `hidden` in the same send
        std::string expected;
    };
    const std::string keep = "Connection: keep-alive\r\n";
    const Case cases[] = {
        {"HTTP/9.9", "GET /a.txt HTTP/9.9\r\n" + keep + "\r\n", line_refused("505 HTTP VERSION NOT SUPPORTED")},
        {"HTTP/2.0", "GET /a.txt HTTP/2.0\r\n" + keep + "\r\n", line_refused("505 HTTP VERSION NOT SUPPORTED")},
        {"HTTP/0.9", "GET /a.txt HTTP/0.9\r\n" + keep + "\r\n", line_refused("505 HTTP VERSION NOT SUPPORTED")},
        {"HTTP/2", "GET /a.txt HTTP/2\r\n" + keep + "\r\n", line_refused("400 BAD REQUEST")},
        {"a bare number", "GET /a.txt 1.1\r\n" + keep + "\r\n", line_refused("400 BAD REQUEST")},
        {"lower-case name", "GET /a.txt http/1.1\r\n" + keep + "\r\n", line_refused("400 BAD REQUEST")},
        {"two-digit minor", "GET /a.txt HTTP/1.10\r\n" + keep + "\r\n", line_refused("400 BAD REQUEST")},
        {"no version", "GET /a.txt\r\n" + keep + "\r\n", line_refused("400 BAD REQUEST")},
        {"NUL in a value", "GET /a.txt HTTP/1.1\r\n" + keep + "X: a\0b\r\n\r\n"s, refused("400 BAD REQUEST")},
        {"bare CR in a value", "GET /a.txt HTTP/1.1\r\n" + keep + "X: a\rb\r\n\r\n", refused("400 BAD REQUEST")},
        {"bare CR before the line end", "GET /a.txt HTTP/1.1\r\n" + keep + "X: a\r\r\n\r\n",
         refused("400 BAD REQUEST")},
        {"an upload with a NUL in a value", "POST /f.txt HTTP/1.1\r\n" + keep + "X: \0\r\nContent-Length: 2\r\n\r\nxy"s,
         refused("400 BAD REQUEST")},
        {"an upload in HTTP/3.0", "POST /f.txt HTTP/3.0\r\n" + keep + "Content-Length: 2\r\n\r\nxy",
         line_refused("505 HTTP VERSION NOT SUPPORTED")},
        // Served, for contrast: a later 1.x is answered as 1.1.
        {"HTTP/1.2", "GET /a.txt HTTP/1.2\r\nConnection: close\r\n\r\n", file('A', Conn::Close)},
    };
    for (const Case& c : cases) {
        Reply r = ask_once(s.server.port(), c.request + hidden, false, 5s);
        EXPECT_EQ(r.bytes, c.expected) << c.what;
        EXPECT_TRUE(r.closed) << c.what;
        EXPECT_EQ(names(root), (std::set<std::string>{"a.txt", "b.txt"})) << c.what;
    }
    EXPECT_EQ(s.server.out().find("GET /b.txt"), std::string::npos) << s.server.out();
}

TEST(DrainE2E, AnUnreadBodyIsNeverTakenForARequest) {
    KeptAliveServer s;
    const std::string smuggled = get("/b.txt"); // 23 bytes
    const std::string then_close = get("/a.txt", "close");
    auto with_body = [](const std::string& method, const std::string& framing, const std::string& body) {
        return method + " /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n" + framing + "\r\n" + body;
    };
    const std::string forbidden =
        response("HTTP/1.1 403 FORBIDDEN", {"Accept-Ranges: bytes", "Content-Type: text/html", "Content-Length: 173"},
                 error_page("403 FORBIDDEN"));
    const std::string at_limit(65536, 'x');
    const std::string over_limit(65537, 'x');
    expect_rows(
        s.server,
        {
            {"a GET whose body is a request", with_body("GET", "Content-Length: 23\r\n", smuggled) + then_close,
             file('A') + file('A', Conn::Close)},
            {"a GET whose body is a request, lower-case length",
             with_body("GET", "content-length: 23\r\n", smuggled) + then_close, file('A') + file('A', Conn::Close)},
            {"a GET with a chunked body",
             with_body("GET", "Transfer-Encoding: chunked\r\n", "17\r\n" + smuggled + "\r\n0\r\n\r\n") + then_close,
             file('A') + file('A', Conn::Close)},
            {"a HEAD whose body is a request", with_body("HEAD", "Content-Length: 23\r\n", smuggled) + then_close,
             response("HTTP/1.1 200 OK",
                      {"Accept-Ranges: bytes", "Content-Type: text/plain", "Content-Length: 1", kOneByteTag, kFileDate}) +
                 file('A', Conn::Close)},
            {"a method without a handler (403)", with_body("PUT", "Content-Length: 23\r\n", smuggled) + then_close,
             forbidden + file('A', Conn::Close)},
            {"a body of exactly 64 KiB", with_body("GET", "Content-Length: 65536\r\n", at_limit) + then_close,
             file('A') + file('A', Conn::Close)},
            {"a body over 64 KiB closes", with_body("GET", "Content-Length: 65537\r\n", over_limit) + smuggled,
             file('A', Conn::CloseLast)},
        });
    EXPECT_EQ(s.server.out().find("GET /b.txt"), std::string::npos) << s.server.out();
}

// A client that sends its whole body before it reads (as most simple clients
// do) must still get the answer when the server refuses the body unread: the
// server shuts its side and reads the rest away instead of resetting the
// connection under the client's send.
TEST(DrainE2E, ARefusedLargeBodyIsReadAwaySoTheClientGetsTheAnswer) {
    ServerProcess server({{"--read-only"}});
    write_file(server.root(), "a.txt", "A");
    const std::string body(8u << 20, 'b');
    struct Case {
        const char* name;
        std::string head;
        std::string status_line;
    };
    const Case cases[] = {
        {"an upload refused by --read-only", "POST /x HTTP/1.1\r\n", "HTTP/1.1 403 FORBIDDEN\r\n"},
        {"a GET with a body it never reads", "GET /a.txt HTTP/1.1\r\n", "HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& c : cases) {
        Client client(server.port());
        EXPECT_TRUE(client.try_send(c.head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
            << c.name << ": the server reset the connection under the body";
        const std::string answer = client.read_all(10s);
        EXPECT_TRUE(answer.starts_with(c.status_line + "Connection: close\r\n")) << c.name << ": " << answer;
        EXPECT_EQ(std::filesystem::exists(server.root().at("x")), false) << c.name;
    }
}

} // namespace
} // namespace brenvale::e2e
