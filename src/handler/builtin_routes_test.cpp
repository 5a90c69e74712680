#include "handler/builtin_routes.hpp"

#include "http/response.hpp"
#include "testing/exchange.hpp"
#include "testing/loopback.hpp"
#include "testing/parse.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

namespace brenvale::handler {
namespace {

using testing::Response;

class BuiltinRoutesTest : public ::testing::Test {
protected:
    BuiltinRoutesTest() {
        register_builtin_routes(
            table_, std::make_shared<const CredentialStore>(make_credential_store(default_priv_accounts())));
    }
    Response get(const std::string& target, const std::string& headers = "") {
        ::testing::internal::CaptureStderr();
        Response r = testing::round_trip(table_, "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
        stderr_ = ::testing::internal::GetCapturedStderr();
        return r;
    }
    handler::RouteTable table_;
    std::string stderr_;
};

TEST_F(BuiltinRoutesTest, GreetingParamsRedirectAndPhp) {
    struct Case {
        std::string target;
        std::string raw;
    };
    const Case cases[] = {
        {"/hello", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nHello friend!"},
        {"/hello?name=Ann", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nHello Ann!"},
        {"/hello?name=", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nHello !"},
        {"/hello?Name=Bob", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nHello friend!"},
        {"/params", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"/params?a=1&b=%20x", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\na = 1\nb =  x\n"},
        {"/redirect", "HTTP/1.1 308 PERMANENT REDIRECT\r\nLocation: /hello\r\nContent-Length: 0\r\n\r\n"},
        {"/docs/index.php", "HTTP/1.1 500 INTERNAL SERVER ERROR\r\nContent-Length: 24\r\n\r\nPHP is not supported yet"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get(c.target).raw, c.raw) << c.target;
    // Routes are for GET only; other methods fall through (here: no default).
    auto head = testing::round_trip(table_, "HEAD /x.php HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.status_line, "HTTP/1.1 403 FORBIDDEN");
}

TEST_F(BuiltinRoutesTest, PrivNeedsBasicCredentials) {
    struct Case {
        std::string headers;
        std::string status_line;
        bool challenge;
        std::string body; // "page": the 401 page
        std::string logged;
    };
    const std::string page = http::error_page_for(401);
    const Case cases[] = {
        {"", "HTTP/1.1 401 UNAUTHORIZED", true, "page", ""},
        {"Authorization: Basic bHlueDpseW54\r\n", "HTTP/1.1 200 OK", false, "Secret message", ""},         // lynx:lynx
        {"Authorization: Basic eWFrOnlhaw==\r\n", "HTTP/1.1 200 OK", false, "Secret message", ""},         // yak:yak
        {"Authorization: Basic bHlueDp5YWs=\r\n", "HTTP/1.1 401 UNAUTHORIZED", false, "page", ""},         // lynx:yak
        {"Authorization: Basic bm9ib2R5Om5vYm9keQ==\r\n", "HTTP/1.1 401 UNAUTHORIZED", false, "page", ""}, // nobody
        {"Authorization: Bearer x\r\n", "HTTP/1.1 500 INTERNAL SERVER ERROR", false, "500",
         "ERROR: Unknown authentication method Bearer\n"},
        {"authorization: Basic bHlueDpseW54\r\n", "HTTP/1.1 200 OK", false, "Secret message", ""}, // any case
    };
    for (const Case& c : cases) {
        Response r = get("/priv", c.headers);
        EXPECT_EQ(r.status_line, c.status_line) << c.headers;
        EXPECT_EQ(r.headers.contains("WWW-Authenticate"), c.challenge) << c.headers;
        if (c.challenge) {
            EXPECT_EQ(r.headers["WWW-Authenticate"], "Basic");
        }
        std::string body = c.body == "page" ? page : c.body == "500" ? http::error_page_for(500) : c.body;
        EXPECT_EQ(r.body, body) << c.headers;
        EXPECT_EQ(stderr_, c.logged) << c.headers;
    }
}

TEST_F(BuiltinRoutesTest, InfStreamsUntilTheClientLeaves) {
    auto [client, server] = testing::loopback_pair();
    std::expected<void, std::string> result;
    std::thread worker([&, socket = std::move(server)]() mutable {
        auto request = testing::parse_request(http::BufferedStream(http::HttpStream::tcp(std::move(socket))));
        ::testing::internal::CaptureStderr();
        result = table_.dispatch(*request);
        (void)::testing::internal::GetCapturedStderr();
    });
    testing::send_all(client.get(), "GET /inf HTTP/1.1\r\n\r\n");
    std::string got;
    while (got.size() < 100000) {
        char buffer[8192];
        ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    client.reset();
    worker.join();
    // The stream has no length: it ends with the connection, and says so.
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(got.substr(0, head.size()), head);
    std::string expected;
    while (expected.size() < got.size() - head.size())
        expected += "hello, world!\n";
    EXPECT_EQ(got.substr(head.size()), expected.substr(0, got.size() - head.size()));
    EXPECT_FALSE(result.has_value());
}

TEST(CredentialsTest, CheckCredentials) {
    CredentialStore store = make_credential_store({{"lynx", "lynx"}, {"yak", "yak"}, {"yak", "second"}});
    struct Case {
        std::string user, password;
        bool pass;
    };
    const Case cases[] = {
        {"lynx", "lynx", true},   {"yak", "second", true}, {"yak", "yak", false}, {"lynx", "lyn", false},
        {"lynx", "lynxx", false}, {"Lynx", "lynx", false}, {"", "", false},       {"lynx", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check_credentials(store, c.user, c.password), c.pass) << c.user << ":" << c.password;
    store.allowed_users = {"yak"};
    EXPECT_FALSE(check_credentials(store, "lynx", "lynx"));
    EXPECT_TRUE(check_credentials(store, "yak", "second"));
    EXPECT_FALSE(check_credentials(CredentialStore{}, "lynx", "lynx"));
}

TEST(CredentialsTest, AccountsSetting) {
    using Accounts = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_priv_accounts(std::nullopt).value(), (Accounts{{"lynx", "lynx"}, {"yak", "yak"}}));
    EXPECT_EQ(parse_priv_accounts("").value(), Accounts{});
    EXPECT_EQ(parse_priv_accounts(" ann:a:b  bob:\n").value(), (Accounts{{"ann", "a:b"}, {"bob", ""}}));
    auto bad = parse_priv_accounts("ann:x secretword");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Invalid BRENVALE_PRIV_ACCOUNTS: entry 2 is not of the form user:password");
    EXPECT_EQ(bad.error().find("secretword"), std::string::npos);
}

} // namespace
} // namespace brenvale::handler
