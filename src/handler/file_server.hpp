// The file server: the route table the program runs with before its own
// built-in routes are added.
//
// GET and HEAD serve files and index pages (static_files.hpp), POST stores
// uploads and DELETE removes files (uploads.hpp); the extension fallback and
// "Accept-Ranges" run before every lookup and the console request log after
// every request. The four file handlers share one open-file cache, and the
// upload and deletion handlers one set of name locks, that belong to the
// table: they live as long as the table and its copies, and when the last of
// them is destroyed the cache stops its sweeping thread and closes its
// descriptors.
#pragma once

#include "handler/header_rules.hpp"
#include "handler/open_file_cache.hpp"
#include "handler/route_table.hpp"
#include "handler/uploads.hpp"

#include <memory>

namespace brenvale::handler {

// A table holding, in this order: the pre-interceptors extension_fallback and
// accept_ranges; the request check cross_site_write_check (request_checks.hpp),
// which answers 403 to a POST or DELETE a browser sends from another site;
// the default handlers of GET, POST, DELETE and HEAD; the exact
// route "/" for GET and HEAD (root_index_handler); the post-interceptor
// console_request_log. The POST handler stores uploads under `uploads`; the
// GET and HEAD file answers (200, 206, 304) take the headers of
// `header_rules`. The file handlers share `files`, or, when it is null, a
// cache of OpenFileCache::default_capacity() of their own. Cannot fail.
[[nodiscard]] RouteTable file_server_table(const UploadSettings& uploads = {}, HeaderRules header_rules = {},
                                           std::shared_ptr<OpenFileCache> files = nullptr);

} // namespace brenvale::handler
