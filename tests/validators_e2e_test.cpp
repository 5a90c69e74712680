// Validators, conditional requests and ranges as clients send them, over the
// wire: the exact bytes of 304 and 412 answers, a 304 on a connection that
// stays open, conditional uploads racing for one name, suffix and unusable
// ranges; and the clients that rely on them (wget -N, curl -z, a resumed
// download with If-Range), each skipped when it is not installed.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace brenvale::e2e {
namespace {

using namespace std::chrono_literals;

// hello.txt holds "hello" and has this time: the validators below.
constexpr std::int64_t kTime = 1700000000;
const std::string kTag = "\"5-17979cfe362a0000\"";
const std::string kDate = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kSecondBefore = "Tue, 14 Nov 2023 22:13:19 GMT";

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The diagnostic lines of `err`, less the one the harness's readiness probe
// causes (a connection closed before any request).
std::string errors_besides_probe(std::string err) {
    const std::string probe = "ERROR: Couldn't parse request method \"\"\n";
    for (std::size_t at; (at = err.find(probe)) != std::string::npos;)
        err.erase(at, probe.size());
    return err;
}

// The server's standard output once `text` occurs in it `times` times (or at
// the deadline): a client may be done with an answer before the server has
// logged it, as a 304 ends with its head.
std::string output_with(const ServerProcess& server, const std::string& text, std::size_t times) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string out = server.out();
    while (count(out, text) < times && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        out = server.out();
    }
    return out;
}

void write_hello(const ServerProcess& server) {
    server.root().write("hello.txt", "hello");
    server.root().set_times("hello.txt", kTime);
}

TEST(ConditionalE2E, NotModifiedAndPreconditionFailedByteForByte) {
    ServerProcess server;
    write_hello(server);
    const std::string validators = "ETag: " + kTag + "\r\nLast-Modified: " + kDate + "\r\n";
    const std::string not_modified =
        "HTTP/1.1 304 NOT MODIFIED\r\nConnection: close\r\nAccept-Ranges: bytes\r\n" + validators + "\r\n";
    const std::string page = error_page("412 PRECONDITION FAILED");
    const std::string failed_head = "HTTP/1.1 412 PRECONDITION FAILED\r\nConnection: close\r\nAccept-Ranges: bytes\r\n";
    const std::string failed_file = failed_head + validators +
                                    "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                                    "\r\n\r\n" + page;
    const std::string failed_write =
        failed_head + "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
    struct Case {
        std::string request;
        std::string answer;
        std::string logged;
    };
    const Case cases[] = {
        {"GET /hello.txt HTTP/1.1\r\nIf-None-Match: " + kTag + "\r\n\r\n", not_modified,
         "GET /hello.txt 304 NOT MODIFIED"},
        {"HEAD /hello.txt HTTP/1.1\r\nIf-Modified-Since: " + kDate + "\r\n\r\n", not_modified,
         "HEAD /hello.txt 304 NOT MODIFIED"},
        {"GET /hello.txt HTTP/1.1\r\nIf-Match: \"other\"\r\n\r\n", failed_file,
         "GET /hello.txt 412 PRECONDITION FAILED"},
        {"GET /hello.txt HTTP/1.1\r\nIf-Unmodified-Since: " + kSecondBefore + "\r\n\r\n", failed_file,
         "GET /hello.txt 412 PRECONDITION FAILED"},
        {"POST /hello.txt HTTP/1.1\r\nIf-None-Match: *\r\nContent-Length: 3\r\n\r\nnew", failed_write,
         "POST /hello.txt 412 PRECONDITION FAILED"},
        {"DELETE /hello.txt HTTP/1.1\r\nIf-Match: \"other\"\r\n\r\n", failed_write,
         "DELETE /hello.txt 412 PRECONDITION FAILED"},
        {"GET /hello.txt HTTP/1.1\r\nIf-None-Match: \"other\"\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nAccept-Ranges: bytes\r\nContent-Type: text/plain\r\n"
         "Content-Length: 5\r\n" +
             validators + "\r\nhello",
         "GET /hello.txt 200 OK"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exchange(server.port(), c.request), c.answer) << c.request;
        EXPECT_NE(server.out().find(c.logged + "\n"), std::string::npos) << c.request << server.out();
    }
    EXPECT_EQ(server.root().read("hello.txt"), "hello");
    EXPECT_EQ(errors_besides_probe(server.err()), "");
}

// A 304 has no body and announces none: the next request on the connection
// is read and answered as usual.
TEST(ConditionalE2E, NotModifiedKeepsTheConnectionOpen) {
    ServerProcess server({{"-k", "5"}});
    write_hello(server);
    Client client(server.port());
    client.send("GET /hello.txt HTTP/1.1\r\nConnection: keep-alive\r\nIf-None-Match: " + kTag + "\r\n\r\n");
    EXPECT_EQ(client.read_response(5s), "HTTP/1.1 304 NOT MODIFIED\r\nAccept-Ranges: bytes\r\nETag: " + kTag +
                                            "\r\nLast-Modified: " + kDate + "\r\n\r\n");
    client.send("GET /hello.txt HTTP/1.1\r\n\r\n");
    const std::string second = client.read_response(5s);
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n")) << second;
    EXPECT_TRUE(second.ends_with("\r\n\r\nhello")) << second;
}

// Two clients replace one file on the strength of the same ETag; both are
// past the check that precedes the body (each got its 100) before either
// body is sent. Exactly one succeeds.
TEST(ConditionalE2E, OfTwoUploadsWithTheSameIfMatchExactlyOneSucceeds) {
    ServerProcess server;
    write_hello(server);
    const std::string bodies[2] = {"edited by the first client", "edited by the second one"};
    Client first(server.port());
    Client second(server.port());
    Client* clients[2] = {&first, &second};
    for (std::size_t i = 0; i < 2; ++i)
        clients[i]->send("POST /hello.txt HTTP/1.1\r\nExpect: 100-continue\r\nIf-Match: " + kTag +
                         "\r\nContent-Length: " + std::to_string(bodies[i].size()) + "\r\n\r\n");
    for (Client* c : clients)
        ASSERT_EQ(c->read_at_least(25), "HTTP/1.1 100 Continue\r\n\r\n");
    for (std::size_t i = 0; i < 2; ++i)
        clients[i]->send(bodies[i]);
    std::string answers[2];
    int ok = 0;
    int failed = 0;
    std::string stored;
    for (std::size_t i = 0; i < 2; ++i) {
        answers[i] = clients[i]->read_all(10s);
        if (answers[i].starts_with("HTTP/1.1 200 OK\r\n")) {
            ++ok;
            stored = bodies[i];
        } else if (answers[i].starts_with("HTTP/1.1 412 PRECONDITION FAILED\r\n")) {
            ++failed;
        }
    }
    EXPECT_EQ(ok, 1) << answers[0] << "\n---\n" << answers[1];
    EXPECT_EQ(failed, 1) << answers[0] << "\n---\n" << answers[1];
    EXPECT_EQ(server.root().read("hello.txt"), stored);
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(server.root().path()))
        ++names;
    EXPECT_EQ(names, 1u); // no temporary file left
}

// The value of header `name` in the head of `response`, "-" when absent.
std::string header_of(const std::string& response, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t head_end = response.find("\r\n\r\n");
    const std::size_t at = response.find(key);
    if (at == std::string::npos || at > head_end)
        return "-";
    const std::size_t from = at + key.size();
    return response.substr(from, response.find("\r\n", from) - from);
}

std::string body_of(const std::string& response) {
    const std::size_t head_end = response.find("\r\n\r\n");
    return head_end == std::string::npos ? "" : response.substr(head_end + 4);
}

// A client that changes a file through the server and asks for it at once
// gets what it stored and a validator it has not
// seen: the server's kept metadata of the name is dropped before the change
// is answered, however recently the name was served. Each row changes the
// file to a new size, so that every version has its own ETag.
TEST(ConditionalE2E, AChangeThroughTheServerIsServedAtOnce) {
    ServerProcess server;
    server.root().write("file.txt", "version zero");
    server.root().write("target.txt", "linked");
    std::filesystem::create_symlink("target.txt", server.root().path() + "/link.txt");
    auto exchange = [&](const std::string& method, const std::string& target, const std::string& headers,
                        const std::string& body) {
        Client client(server.port());
        client.send(method + " " + target + " HTTP/1.1\r\n" + headers +
                    (method == "POST" ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") + "\r\n" +
                    body);
        return client.read_response(5s);
    };
    struct Row {
        std::string what;
        std::string method;
        std::string target;  // of the change
        bool if_match;       // the change carries the ETag last served
        std::string body;    // uploaded
        std::string read;    // the name then asked for
        std::string status;  // of the GET
        std::string content; // the GET's body ("-": an error page)
    };
    const Row rows[] = {
        {"upload",                "POST",   "/file.txt", false, "version one!", "/file.txt",   "200 OK",        "version one!"},
        {"conditional upload",    "POST",   "/file.txt", true,  "v2",           "/file.txt",   "200 OK",        "v2"},
        {"deletion",              "DELETE", "/file.txt", false, "",             "/file.txt",   "404 NOT FOUND", "-"},
        {"created by an upload",  "POST",   "/file.txt", false, "back again",   "/file.txt",   "200 OK",        "back again"},
        {"conditional deletion",  "DELETE", "/file.txt", true,  "",             "/file.txt",   "404 NOT FOUND", "-"},
        {"upload through a link", "POST",   "/link.txt", false, "via the link", "/target.txt", "200 OK",        "via the link"},
    };
    for (const Row& r : rows) {
        // Served just before the change, so that the name is fresh in the
        // server's cache.
        const std::string before = exchange("GET", r.read, "", "");
        const std::string tag = header_of(before, "ETag");
        const std::string changed =
            exchange(r.method, r.target, r.if_match ? "If-Match: " + header_of(exchange("GET", r.target, "", ""), "ETag") + "\r\n" : "",
                     r.body);
        ASSERT_TRUE(changed.starts_with("HTTP/1.1 200 OK\r\n")) << r.what << ": " << changed;
        const std::string after = exchange("GET", r.read, "", "");
        EXPECT_TRUE(after.starts_with("HTTP/1.1 " + r.status + "\r\n")) << r.what << ": " << after;
        if (r.content != "-") {
            EXPECT_EQ(body_of(after), r.content) << r.what;
            EXPECT_NE(header_of(after, "ETag"), "-") << r.what;
            EXPECT_NE(header_of(after, "ETag"), tag) << r.what;
        } else {
            EXPECT_EQ(header_of(after, "ETag"), "-") << r.what;
        }
    }
    EXPECT_EQ(server.root().read("target.txt"), "via the link");
}

TEST(RangeE2E, SuffixesEndsPastTheFileAndUnusableValues) {
    ServerProcess server;
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>('a' + i % 26);
    server.root().write("f.txt", content);
    struct Case {
        std::string range;
        std::string status_line;
        std::string content_range; // "" none
        std::string body;
    };
    const Case cases[] = {
        {"bytes=-500", "HTTP/1.1 206 PARTIAL CONTENT", "bytes 500-999/1000", content.substr(500)},
        {"bytes=-5000", "HTTP/1.1 206 PARTIAL CONTENT", "bytes 0-999/1000", content},
        {"bytes=0-1000", "HTTP/1.1 206 PARTIAL CONTENT", "bytes 0-999/1000", content},
        {"bytes=990-5000", "HTTP/1.1 206 PARTIAL CONTENT", "bytes 990-999/1000", content.substr(990)},
        {"bytes=-0", "HTTP/1.1 416 REQUESTED RANGE NOT SATISFIABLE", "",
         error_page("416 REQUESTED RANGE NOT SATISFIABLE")},
        {"bytes=", "HTTP/1.1 200 OK", "", content},
        {"bytes=abc-xyz", "HTTP/1.1 200 OK", "", content},
        {"items=0-1", "HTTP/1.1 200 OK", "", content},
        {"bytes", "HTTP/1.1 200 OK", "", content},
    };
    for (const Case& c : cases) {
        const std::string raw = exchange(server.port(), "GET /f.txt HTTP/1.1\r\nRange: " + c.range + "\r\n\r\n");
        const std::size_t end = raw.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.range << raw;
        const std::string head = raw.substr(0, end + 2);
        EXPECT_TRUE(head.starts_with(c.status_line + "\r\n")) << c.range << head;
        EXPECT_EQ(head.find("Content-Range: " + c.content_range + "\r\n") != std::string::npos,
                  !c.content_range.empty())
            << c.range << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos)
            << c.range << head;
        EXPECT_EQ(raw.substr(end + 4), c.body) << c.range;
    }
    EXPECT_EQ(errors_besides_probe(server.err()), ""); // no ERROR line for a Range that is ignored
}

// wget -N keeps a file's time from Last-Modified and asks again only for a
// newer one: the second run downloads nothing.
TEST(ValidatorClientsTest, WgetTimestampingDownloadsOnlyOnce) {
    if (!have("wget"))
        GTEST_SKIP() << "wget is not installed";
    ServerProcess server;
    const std::string content = random_bytes(200000, 5);
    server.root().write("data.bin", content);
    server.root().set_times("data.bin", kTime);
    TempDir target;
    const std::string command = "cd " + target.path() + " && wget -N -nv " + url(server, "/data.bin") + " 2>&1";
    auto [first_status, first_out] = shell(command);
    EXPECT_EQ(first_status, 0) << first_out;
    EXPECT_EQ(first_out.find("time-stamps turned off"), std::string::npos) << first_out;
    auto [second_status, second_out] = shell(command);
    EXPECT_EQ(second_status, 0) << second_out;
    EXPECT_TRUE(target.read("data.bin") == content);
    struct stat st {};
    ASSERT_EQ(::stat(target.at("data.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, kTime);
    // One body in all: the second run was answered without one.
    const std::string out = output_with(server, "/data.bin ", 2);
    EXPECT_EQ(count(out, "GET /data.bin 200 OK\n"), 1u) << out;
    EXPECT_EQ(count(out, "GET /data.bin 304 NOT MODIFIED\n") + count(out, "HEAD /data.bin 200 OK\n"), 1u) << out;
}

TEST(ValidatorClientsTest, CurlTimeConditionGetsNotModified) {
    if (!have("curl"))
        GTEST_SKIP() << "curl is not installed";
    ServerProcess server;
    write_hello(server);
    TempDir local;
    local.write("same.txt", "hello");
    local.set_times("same.txt", kTime);
    local.write("older.txt", "hell");
    local.set_times("older.txt", kTime - 3600);
    struct Case {
        std::string condition;
        std::string out; // status and body bytes
    };
    const Case cases[] = {
        {"-z " + local.at("same.txt"), "304 0"},
        {"-z " + local.at("older.txt"), "200 5"},
        {"-z '" + kDate + "'", "304 0"},
        {"-z '" + kSecondBefore + "'", "200 5"},
    };
    for (const Case& c : cases) {
        auto [status, out] = shell("curl -s -o /dev/null -w '%{http_code} %{size_download}' " + c.condition + " " +
                                   url(server, "/hello.txt"));
        EXPECT_EQ(status, 0) << c.condition;
        EXPECT_EQ(out, c.out) << c.condition;
    }
    const std::string out = output_with(server, "GET /hello.txt ", 4);
    EXPECT_EQ(count(out, "GET /hello.txt 304 NOT MODIFIED\n"), 2u) << out;
}

// A download resumed with If-Range naming the version it began with: the
// rest of the same file while it is unchanged (206), the whole new file once
// it changed (200), never a stitch of two versions.
TEST(ValidatorClientsTest, ResumedDownloadOfAChangedFileGetsTheWholeNewFile) {
    if (!have("curl"))
        GTEST_SKIP() << "curl is not installed";
    ServerProcess server;
    const std::string v1 = random_bytes(3 << 20, 7);
    const std::string v2 = random_bytes(3 << 20, 8);
    server.root().write("big.bin", v1);
    server.root().set_times("big.bin", kTime);
    TempDir local;
    // The first part, and the validator it came with.
    auto [head_status, etag] = shell("curl -s -r 0-999999 -o " + local.at("big.bin") + " -D - " +
                                     url(server, "/big.bin") + " | tr -d '\\r' | sed -n 's/^ETag: //p'");
    ASSERT_EQ(head_status, 0);
    ASSERT_FALSE(etag.empty());
    etag.pop_back(); // the line end
    const std::string resume = "curl -s -r 1000000- -H 'If-Range: " + etag + "' -o " + local.at("rest.bin") +
                               " -w '%{http_code}' " + url(server, "/big.bin");
    auto [same_status, same_code] = shell(resume);
    EXPECT_EQ(same_status, 0);
    EXPECT_EQ(same_code, "206");
    EXPECT_TRUE(local.read("big.bin") + local.read("rest.bin") == v1);

    server.root().write("big.bin", v2);
    server.root().set_times("big.bin", kTime + 1);
    auto [changed_status, changed_code] = shell(resume);
    EXPECT_EQ(changed_status, 0);
    EXPECT_EQ(changed_code, "200");
    EXPECT_TRUE(local.read("rest.bin") == v2);
}

} // namespace
} // namespace brenvale::e2e
