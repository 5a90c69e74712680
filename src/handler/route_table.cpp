/*
 * Stores handlers, checks and interceptors per table and runs them around each request.
 * Registration turns plain handlers and pre-interceptors into their context-taking forms, so
 * dispatch deals with one kind of each. dispatch then settles on one answer: a framing error, a
 * check's refusal, the handler found for the path, or 403. The post-interceptors follow at once,
 * or from AfterBody when the handler left a receiver for the body.
 */
#include "handler/route_table.hpp"

#include "http/response.hpp"
#include "log/logger.hpp"
#include "regex/matcher.hpp"
#include "handler/detail/error_answer.hpp"

namespace brenvale::handler {
namespace {

// The result indexes routes_ without a range check, so a method's value must stay below
// http::kMethodCount.
std::size_t index_of(http::Method m) {
    return static_cast<std::size_t>(m);
}

ContextRouteHandler ignoring_context(RouteHandler handler) {
    return [handler = std::move(handler)](http::Request& request, RequestContext&) { return handler(request); };
}

} // namespace

// Registration goes through here because find_handler ignores a method whose `present` is unset,
// whatever its routes hold.
RouteTable::MethodRoutes& RouteTable::entry(http::Method method) {
    MethodRoutes& routes = routes_[index_of(method)];
    routes.present = true;
    return routes;
}

void RouteTable::add_route(http::Method method, RoutePath path, RouteHandler handler) {
    add_route(method, std::move(path), ignoring_context(std::move(handler)));
}

void RouteTable::add_route(http::Method method, RoutePath path, ContextRouteHandler handler) {
    MethodRoutes& routes = entry(method);
    if (auto* exact = std::get_if<std::string>(&path)) {
        // The bit must be taken before the next line moves the string away. Registering a path
        // again sets the same bit.
        routes.exact_filter |= filter_bit(*exact);
        routes.exact_routes.insert_or_assign(std::move(*exact), std::move(handler));
    } else {
        routes.pattern_routes.emplace_back(std::move(std::get<regex::Regex>(path)), std::move(handler));
    }
}

void RouteTable::set_default_handler(http::Method method, RouteHandler handler) {
    set_default_handler(method, ignoring_context(std::move(handler)));
}

void RouteTable::set_default_handler(http::Method method, ContextRouteHandler handler) {
    entry(method).default_handler = std::move(handler);
}

void RouteTable::remove_default_handler(http::Method method) {
    // Bypasses entry(), so removing a default does not mark an unused method as present; its other
    // routes stay.
    routes_[index_of(method)].default_handler.reset();
}

void RouteTable::add_pre_interceptor(Interceptor interceptor) {
    // Wrapped into the same vector as the context-taking kind, so the two kinds run in one common
    // registration order.
    pre_interceptors_.push_back(
        [interceptor = std::move(interceptor)](http::Request& request, RequestContext&) { interceptor(request); });
}

void RouteTable::add_pre_interceptor(ContextInterceptor interceptor) {
    pre_interceptors_.push_back(std::move(interceptor));
}

void RouteTable::add_post_interceptor(Interceptor interceptor) {
    post_interceptors_.push_back(std::move(interceptor));
}

void RouteTable::add_request_check(RequestCheck check) {
    checks_.push_back(std::move(check));
}

// The pointer leads into the table itself, so a later change to the routes may invalidate it.
const ContextRouteHandler* RouteTable::find_handler(http::Method method, std::string_view path) const {
    const MethodRoutes& routes = routes_[index_of(method)];
    if (!routes.present)
        return nullptr;
    // A clear bit proves the path has no exact route; a set bit proves nothing. "/cat" and "/hat"
    // share length and last byte, hence a bit, so the map still decides.
    if ((routes.exact_filter & filter_bit(path)) != 0)
        if (auto it = routes.exact_routes.find(path); it != routes.exact_routes.end())
            return &it->second;
    for (const auto& [pattern, handler] : routes.pattern_routes)
        if (regex::has_match(pattern, path))
            return &handler;
    if (routes.default_handler)
        return &*routes.default_handler;
    return nullptr;
}

std::uint16_t RouteTable::first_refusal(const http::Request& request) const {
    for (const RequestCheck& check : checks_)
        if (std::uint16_t status = check(request); status != 0)
            return status;
    return 0;
}

// A handler's body receiver, with what dispatch does after a handler: a
// failed body is logged and answered 500 as a failed handler is, and the
// post-interceptors run once the answer is written.
class RouteTable::AfterBody final : public http::BodyReceiver {
public:
    // Keeps only a reference to the table, which must therefore outlive the receiver.
    AfterBody(const RouteTable& table, std::unique_ptr<http::BodyReceiver> inner)
        : table_(table), inner_(std::move(inner)) {}
    int file_fd() const override { return inner_->file_fd(); }
    std::expected<void, std::string> finish(http::Request& request) override {
        auto result = inner_->finish(request);
        if (!result) {
            log::print_stderr("ERROR: " + result.error() + "\n");
            // Overwrites the receiver's error: once the 500 page is sent the request counts as
            // answered, and only a failed send is returned.
            result = detail::answer_error_page(request, 500);
        }
        for (const Interceptor& post : table_.post_interceptors_)
            post(request);
        return result;
    }
    std::optional<std::uint64_t> body_limit() const override { return inner_->body_limit(); }
    bool fail(http::Request& request, const std::string& error) override {
        // False from the inner receiver means it gave no answer, so the 500 page is sent here.
        // Either way the request ends up dealt with, hence the constant true below.
        if (!inner_->fail(request, error)) {
            log::print_stderr("ERROR: " + error + "\n");
            (void)detail::answer_error_page(request, 500);
        }
        for (const Interceptor& post : table_.post_interceptors_)
            post(request);
        return true;
    }

private:
    const RouteTable& table_;
    std::unique_ptr<http::BodyReceiver> inner_;
};

std::expected<void, std::string> RouteTable::dispatch(http::Request& request) const {
    RequestContext context;
    // These run before the framing is judged, so they also see requests that will be refused. A
    // path they rewrite is the one the checks and the lookup get.
    for (const ContextInterceptor& pre : pre_interceptors_)
        pre(request, context);
    std::expected<void, std::string> result;
    std::uint16_t refusal = 0;
    if (const http::BodyFraming& framing = request.body_framing(); framing.kind == http::BodyFraming::Kind::Invalid) {
        // RFC 9112 6.3: a body that cannot be delimited is answered before
        // any handler sees the request, and nothing after it on the
        // connection is read.
        request.close_connection = true;
        // Has to precede the error page, which sends the headers.
        request.set_header("Connection", "close");
        result = detail::answer_error_page(request, framing.status);
    } else if (refusal = first_refusal(request); refusal != 0) {
        result = detail::answer_error_page(request, refusal);
    } else if (const ContextRouteHandler* handler = find_handler(request.method, request.path)) {
        result = (*handler)(request, context);
        if (!result) {
            log::print_stderr("ERROR: " + result.error() + "\n");
            result = detail::answer_error_page(request, 500);
        }
    } else {
        result = detail::answer_error_page(request, 403);
    }
    // A receiver is handed over only if the handler succeeded.
    if (result && request.body_receiver()) {
        // The handler takes the body as it arrives: the request is answered,
        // and its request line written, when the body ends.
        if (auto handed = request.receive_body(std::make_unique<AfterBody>(*this, request.take_body_receiver()));
            !handed)
            return handed;
        // Skips the loop below, since AfterBody runs the post-interceptors; running them here too
        // would log the request twice.
        return result;
    }
    for (const Interceptor& post : post_interceptors_)
        post(request);
    return result;
}

} // namespace brenvale::handler
