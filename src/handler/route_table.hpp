// The route table: which code answers a parsed request.
//
// Routes are held per method. A request path is matched against the exact
// routes first, then against the pattern routes in registration order, and
// falls back to the method's default handler. Pre-interceptors run before the
// lookup, post-interceptors after the handler (or after the table's own 403
// or 500 answer), always.
//
// A table is built on one thread and then shared read-only by every worker;
// file_server_table (file_server.hpp) builds the one the server runs with.
//
// Every request gets a fresh RequestContext for the length of its dispatch:
// the one way for a step to hand what it learnt to a later step of the same
// request.
#pragma once

#include "handler/header_rules.hpp"
#include "http/request.hpp"
#include "regex/regex.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <variant>
#include <vector>

namespace brenvale::handler {

struct KeptFile; // open_file_cache.hpp

// What the steps of one request leave for its later steps. dispatch makes one
// per request and hands it to the pre-interceptors and the handler that take
// it; it ends with the dispatch.
struct RequestContext {
    // The stat of a mapped file name: `error` is 0 with `st` filled, or the
    // errno of the failed stat. Made by value-initialization (NameStat{},
    // emplace()), which zeroes `error` and `st`: clang cannot default-construct
    // a nested struct with default member initializers for the optional below
    // before RequestContext is complete.
    struct NameStat {
        std::string name;
        int error;
        struct stat st;
        // The request path that `name` was mapped from (map_under_root),
        // when it was: a handler serving that same path takes `name` from
        // here instead of mapping the path again.
        std::optional<std::string> mapped_from;
        // The open-file cache's descriptor of `name` when it holds one
        // recorded with `st`: the file handler answers from it without
        // asking the cache again.
        std::shared_ptr<const KeptFile> fd;
    };
    // The last name a step asked about (the extension fallback, the "/"
    // route), so that the file handler need not ask again.
    std::optional<NameStat> stat;
    // The header rules of the file server's answers (header_rules.hpp), set
    // by its file handlers; null when there are none.
    const HeaderRules* header_rules = nullptr;
};

// Answers a request completely through its response operations, or fails with
// an error text that the table answers with 500.
using RouteHandler = std::function<std::expected<void, std::string>(http::Request&)>;
// A handler that also reads the request's context.
using ContextRouteHandler = std::function<std::expected<void, std::string>(http::Request&, RequestContext&)>;

// Runs on every request; cannot fail or stop the request.
using Interceptor = std::function<void(http::Request&)>;
// A pre-interceptor that may also leave notes in the request's context.
using ContextInterceptor = std::function<void(http::Request&, RequestContext&)>;

// Runs before the lookup: 0 lets the request go on, any other value is the
// status that answers it instead of its handler (with the error page).
using RequestCheck = std::function<std::uint16_t(const http::Request&)>;

// An exact path (compared byte for byte) or a compiled pattern that may match
// anywhere in the path.
using RoutePath = std::variant<std::string, regex::Regex>;

class RouteTable {
public:
    // An empty table: no interceptors, no routes, no default handlers.
    RouteTable() = default;

    // Exact path: replaces a handler registered for the same path. Pattern:
    // appended after the method's earlier patterns.
    void add_route(http::Method method, RoutePath path, RouteHandler handler);
    void add_route(http::Method method, RoutePath path, ContextRouteHandler handler);
    void set_default_handler(http::Method method, RouteHandler handler);
    void set_default_handler(http::Method method, ContextRouteHandler handler);
    // Leaves the method without a default: a path that no route matches is
    // then answered 403 by the table.
    void remove_default_handler(http::Method method);
    void add_pre_interceptor(Interceptor interceptor);
    void add_pre_interceptor(ContextInterceptor interceptor);
    void add_post_interceptor(Interceptor interceptor);
    // Appended after the earlier checks; the first that refuses a request
    // answers it.
    void add_request_check(RequestCheck check);

    // The exact route, else the first matching pattern, else the default.
    [[nodiscard]] const ContextRouteHandler* find_handler(http::Method method, std::string_view path) const;

    // Answers `request` completely: pre-interceptors, checks, lookup, handler
    // (or 403 when there is none, 500 with "ERROR: {text}" on standard error
    // when it fails), post-interceptors. A request whose body framing is
    // Invalid reaches no check and no handler: it is answered with the
    // framing's status (400, 501, 505), the error page and "Connection:
    // close", and close_connection is set. A request that a check refuses
    // reaches no handler: it is answered with the check's status and the
    // error page. The error is that of the last send. A handler that takes
    // the body as it arrives (Request::receive_body) leaves the answer and
    // the post-interceptors to the body's end: its receiver's failure is
    // logged and answered 500 as a handler's failure is.
    [[nodiscard]] std::expected<void, std::string> dispatch(http::Request& request) const;

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    struct MethodRoutes {
        bool present = false;
        std::vector<std::pair<regex::Regex, ContextRouteHandler>> pattern_routes;
        std::unordered_map<std::string, ContextRouteHandler, StringHash, std::equal_to<>> exact_routes;
        // filter_bit of every exact route's path, or'ed: most paths asked
        // for are files, and the filter passes them by without hashing.
        std::uint64_t exact_filter = 0;
        std::optional<ContextRouteHandler> default_handler;
    };
    // One bit for a path, from its length and its last byte.
    [[nodiscard]] static std::uint64_t filter_bit(std::string_view path) {
        const std::uint64_t last = path.empty() ? 0 : static_cast<unsigned char>(path.back());
        return std::uint64_t{1} << ((((path.size() << 8) | last) * 0x9E3779B97F4A7C15ull) >> 58);
    }

    MethodRoutes& entry(http::Method method);
    // The status of the first check that refuses `request`, else 0.
    [[nodiscard]] std::uint16_t first_refusal(const http::Request& request) const;

    std::vector<ContextInterceptor> pre_interceptors_;
    std::vector<Interceptor> post_interceptors_;
    // Runs the post-interceptors after a body taken as it arrives.
    class AfterBody;
    std::vector<RequestCheck> checks_;
    std::array<MethodRoutes, http::kMethodCount> routes_;
};

} // namespace brenvale::handler
