// The route table: which code answers a parsed request.
//
// Routes are held per method. A request path is matched against the exact
// routes first, then against the pattern routes in registration order, and
// falls back to the method's default handler. Pre-interceptors run before the
// lookup, post-interceptors after the handler (or after the table's own 403
// or 500 answer), always.
//
// RouteTable::create gives a table that is a file server: GET and HEAD serve
// files and index pages, POST stores uploads and DELETE removes files, with
// the extension fallback and "Accept-Ranges" pre-interceptors and the console
// request log. The table is built on one thread and then shared read-only by
// every worker.
//
// Every request gets a fresh RequestContext for the length of its dispatch:
// the one way for a step to hand what it learnt to a later step of the same
// request.
#pragma once

#include "http/request.hpp"
#include "os/fd.hpp"
#include "regex/regex.hpp"

#include <array>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <variant>
#include <vector>

namespace brenvale::handler {

// What the steps of one request leave for its later steps. dispatch makes one
// per request and hands it to the pre-interceptors and the handler that take
// it; it ends with the dispatch.
struct RequestContext {
    // The stat of a mapped file name: `error` is 0 with `st` filled, or the
    // errno of the failed stat.
    struct NameStat {
        std::string name;
        int error = 0;
        struct stat st {};
    };
    // The last name a step asked about (the extension fallback, the "/"
    // route), so that the file handler need not ask again.
    std::optional<NameStat> stat;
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

// An exact path (compared byte for byte) or a compiled pattern that may match
// anywhere in the path.
using RoutePath = std::variant<std::string, regex::Regex>;

// A file opened for appending, one request line per write, behind a mutex.
class RequestLogFile {
public:
    explicit RequestLogFile(os::UniqueFd fd) : fd_(std::move(fd)) {}
    RequestLogFile(const RequestLogFile&) = delete;
    RequestLogFile& operator=(const RequestLogFile&) = delete;

    // Appends `line`; a failed write is dropped (the request is answered).
    void append(std::string_view line);

private:
    std::mutex mutex_;
    os::UniqueFd fd_;
};

// Opens (creating when missing) `path` for appending. Fails with
// "Error creating file: {path}: {os_error}".
[[nodiscard]] std::expected<std::shared_ptr<RequestLogFile>, std::string> open_request_log(const std::string& path);

// "{method} {path} {status} {reason}\n". Control bytes of the path (below
// 0x20, and 0x7F) are written as %XX, so a request cannot forge log lines or
// send terminal escapes.
[[nodiscard]] std::string request_line(const http::Request& request);

// Writes the request line to standard output.
void console_request_log(http::Request& request);

// The interceptor that appends the request line to `file`.
[[nodiscard]] Interceptor file_request_log(std::shared_ptr<RequestLogFile> file);

class RouteTable {
public:
    // An empty table: no interceptors, no routes, no default handlers.
    RouteTable() = default;
    // The file-server table described above.
    [[nodiscard]] static RouteTable create();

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

    // The exact route, else the first matching pattern, else the default.
    [[nodiscard]] const ContextRouteHandler* find_handler(http::Method method, std::string_view path) const;

    // Answers `request` completely: pre-interceptors, lookup, handler (or
    // 403 when there is none, 500 with "ERROR: {text}" on standard error when
    // it fails), post-interceptors. A request whose body framing is Invalid
    // reaches no handler: it is answered with the framing's status (400, 501),
    // the error page and "Connection: close", and close_connection is set.
    // The error is that of the last send.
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
        std::optional<ContextRouteHandler> default_handler;
    };

    MethodRoutes& entry(http::Method method);

    std::vector<ContextInterceptor> pre_interceptors_;
    std::vector<Interceptor> post_interceptors_;
    std::array<MethodRoutes, http::kMethodCount> routes_;
};

} // namespace brenvale::handler
