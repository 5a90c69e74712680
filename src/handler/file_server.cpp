/*
 * Assembles the file-serving route table by registering closures over shared state. Each closure
 * holds its own shared pointers to the cache, the rules or the name locks, so copies of the table
 * work on the same objects. GET and HEAD pass the rules to the file code through the request
 * context, while POST and DELETE get the cache and the locks as arguments.
 */
#include "handler/file_server.hpp"

#include "handler/conditional.hpp"
#include "handler/open_file_cache.hpp"
#include "handler/range.hpp"
#include "handler/request_checks.hpp"
#include "handler/request_log.hpp"
#include "handler/static_files.hpp"
#include "handler/uploads.hpp"

#include <memory>
#include <string>

namespace brenvale::handler {

RouteTable file_server_table(const UploadSettings& uploads, HeaderRules header_rules,
                             std::shared_ptr<OpenFileCache> files) {
    if (!files)
        files = std::make_shared<OpenFileCache>(OpenFileCache::default_capacity());
    // Without rules the pointer stays null, which the context then carries; otherwise one const
    // copy serves every request.
    auto rules = header_rules.empty() ? nullptr : std::make_shared<const HeaderRules>(std::move(header_rules));
    // One set for both POST and DELETE: with a set each, an upload and a deletion of the same name
    // could not exclude one another.
    auto names = std::make_shared<NameLocks>();
    RouteTable table;
    table.add_pre_interceptor(
        [files](http::Request& request, RequestContext& context) { extension_fallback(request, context, *files); });
    table.add_pre_interceptor(accept_ranges);
    table.add_request_check(cross_site_write_check());
    auto file_handler = [files, rules](bool send_body) -> ContextRouteHandler {
        return [files, rules, send_body](http::Request& request, RequestContext& context) {
            // The context only borrows the rules; the closure's shared pointer owns them.
            context.header_rules = rules.get();
            return serve_file(request, context, *files, send_body);
        };
    };
    auto root_handler = [files, rules](bool send_body) -> ContextRouteHandler {
        return [files, rules, send_body](http::Request& request, RequestContext& context) {
            context.header_rules = rules.get();
            return root_index_handler(request, context, *files, send_body);
        };
    };
    table.set_default_handler(http::Method::Get, file_handler(true));
    // The settings are captured by value, so the closure keeps no reference to the caller's
    // object.
    table.set_default_handler(http::Method::Post, [files, names, uploads](http::Request& request) {
        return receive_upload(request, *files, *names, uploads);
    });
    table.set_default_handler(http::Method::Delete,
                              [files, names](http::Request& request) { return delete_file(request, *files, *names); });
    table.set_default_handler(http::Method::Head, file_handler(false));
    table.add_route(http::Method::Get, std::string("/"), root_handler(true));
    table.add_route(http::Method::Head, std::string("/"), root_handler(false));
    table.add_post_interceptor(console_request_log);
    return table;
}

} // namespace brenvale::handler
