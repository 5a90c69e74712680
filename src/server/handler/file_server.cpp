/*
 * Assembles the route table of the file server, joining default handlers for four methods, an
 * exact route for "/" and the interceptors around them. The handlers share one cache of open
 * files, so serving, uploading and deleting work on the same entries.
 */
#include "server/handler/file_server.hpp"

#include "server/handler/open_file_cache.hpp"
#include "server/handler/range.hpp"
#include "server/handler/request_log.hpp"
#include "server/handler/static_files.hpp"
#include "server/handler/uploads.hpp"

#include <memory>
#include <string>

namespace brenvale::handler {

RouteTable file_server_table() {
    // Each handler captures this pointer by value, so the cache lives as long as some copy of a
    // handler does.
    auto files = std::make_shared<OpenFileCache>(OpenFileCache::default_capacity());
    RouteTable table;
    table.add_pre_interceptor(extension_fallback);
    table.add_pre_interceptor(accept_ranges);
    table.set_default_handler(http::Method::Get, [files](http::Request& request, RequestContext& context) {
        return serve_get(request, context, *files);
    });
    table.set_default_handler(http::Method::Post,
                              [files](http::Request& request) { return receive_upload(request, *files); });
    table.set_default_handler(http::Method::Delete,
                              [files](http::Request& request) { return delete_file(request, *files); });
    table.set_default_handler(http::Method::Head, [files](http::Request& request, RequestContext& context) {
        return serve_head(request, context, *files);
    });
    // One handler serves both methods. Exact routes are looked up first, so GET and HEAD of "/" do
    // not reach the defaults above.
    const ContextRouteHandler root = [files](http::Request& request, RequestContext& context) {
        return root_index_handler(request, context, *files);
    };
    table.add_route(http::Method::Get, std::string("/"), root);
    table.add_route(http::Method::Head, std::string("/"), root);
    table.add_post_interceptor(console_request_log);
    return table;
}

} // namespace brenvale::handler
