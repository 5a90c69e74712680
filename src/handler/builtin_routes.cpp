#include "handler/builtin_routes.hpp"

#include "http/auth.hpp"
#include "http/response.hpp"
#include "regex/regex.hpp"
#include "text/decimal.hpp"

#include <charconv>
#include <thread>

namespace brenvale::handler {
namespace {

using handler::RouteHandler;
using http::Method;
using http::Request;

// Compares without an early exit, so the time does not tell how much of a
// guess was right. Only the lengths leak, as they must.
bool constant_time_equal(std::string_view a, std::string_view b) {
    std::size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    // Keep the compiler from turning the loop into an early-exit compare.
    volatile unsigned char result = diff;
    return result == 0;
}

std::expected<void, std::string> unauthorized(Request& request) {
    request.status = 401;
    request.set_header("Content-Type", "text/html");
    return request.respond_bytes(request.error_page());
}

// "hello, world!\n" over and over.
struct Greeting {
    static constexpr std::string_view kText = "hello, world!\n";
    std::size_t pos = 0;
    std::optional<char> next() {
        char c = kText[pos];
        pos = pos + 1 == kText.size() ? 0 : pos + 1;
        return c;
    }
};

} // namespace

std::vector<std::pair<std::string, std::string>> default_priv_accounts() {
    return {{"lynx", "lynx"}, {"yak", "yak"}};
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
parse_priv_accounts(std::optional<std::string_view> setting) {
    if (!setting)
        return default_priv_accounts();
    std::vector<std::pair<std::string, std::string>> accounts;
    std::string_view rest = *setting;
    std::size_t position = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!rest.empty()) {
        while (!rest.empty() && is_space(rest.front()))
            rest.remove_prefix(1);
        if (rest.empty())
            break;
        std::size_t end = 0;
        while (end < rest.size() && !is_space(rest[end]))
            ++end;
        std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(end);
        ++position;
        std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::unexpected("Invalid BRENVALE_PRIV_ACCOUNTS: entry " + text::decimal(position) +
                                   " is not of the form user:password");
        accounts.emplace_back(std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1)));
    }
    return accounts;
}

CredentialStore make_credential_store(const std::vector<std::pair<std::string, std::string>>& accounts) {
    CredentialStore store;
    for (const auto& [user, password] : accounts)
        store.users.insert_or_assign(user, password);
    return store;
}

bool check_credentials(const CredentialStore& store, std::string_view user, std::string_view password) {
    if (!store.allowed_users.empty()) {
        bool allowed = false;
        for (const std::string& name : store.allowed_users)
            allowed = allowed || name == user;
        if (!allowed)
            return false;
    }
    if (store.users.empty())
        return false;
    auto it = store.users.find(std::string(user));
    if (it == store.users.end()) {
        // Spend the same comparison on an unknown user.
        (void)constant_time_equal(password, password);
        return false;
    }
    return constant_time_equal(it->second, password);
}

void register_builtin_routes(handler::RouteTable& table, std::shared_ptr<const CredentialStore> store) {
    table.add_route(Method::Get, std::string("/sleep"), [](Request& request) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        request.status = 200;
        return request.send_head();
    });
    table.add_route(Method::Get, std::string("/params"), [](Request& request) {
        std::string body;
        for (const auto& param : request.params) {
            body.append(param.name);
            body.append(" = ");
            body.append(param.value);
            body += '\n';
        }
        return request.respond_owned(std::move(body));
    });
    table.add_route(Method::Get, std::string("/inf"), [](Request& request) {
        return request.respond_stream(std::make_unique<http::IterReader<Greeting>>(Greeting{}));
    });
    table.add_route(Method::Get, std::string("/hello"), [](Request& request) {
        const std::string* name = request.params.find("name");
        std::string body = "Hello ";
        body.append(name ? std::string_view(*name) : std::string_view("friend"));
        body += '!';
        return request.respond_bytes(body);
    });
    table.add_route(Method::Get, std::string("/redirect"), [target = std::string("/hello")](Request& request) {
        request.set_header("Location", target);
        request.set_header("Content-Length", "0");
        request.status = 308;
        return request.send_head();
    });
    table.add_route(Method::Get, std::move(regex::compile(".*\\.php$").value()), [](Request& request) {
        request.status = 500;
        return request.respond_bytes("PHP is not supported yet");
    });
    table.add_route(Method::Get, std::string("/priv"),
                    [store = std::move(store)](Request& request) -> std::expected<void, std::string> {
                        const std::string* header = request.headers.find("Authorization");
                        if (!header) {
                            request.set_header("WWW-Authenticate", "Basic");
                            return unauthorized(request);
                        }
                        auto credentials = http::parse_basic_auth(*header);
                        if (!credentials)
                            return std::unexpected(std::move(credentials.error()));
                        if (check_credentials(*store, credentials->user, credentials->password))
                            return request.respond_bytes("Secret message");
                        return unauthorized(request);
                    });
}

} // namespace brenvale::handler
