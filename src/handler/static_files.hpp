// Static file serving: GET and HEAD from the tree under the working directory.
//
// A regular file is sent whole or as one byte range with its MIME type, a
// directory with its generated index page, a missing or unreadable file with
// an error page. HEAD answers carry the status and headers GET would send,
// without a body. File bodies go out with sendfile and never more or fewer
// bytes than the announced "Content-Length" on a connection that stays open.
//
// A regular file's answers (200, 206, 304, 412, and HEAD's) carry its
// validators, "ETag" and "Last-Modified" (conditional.hpp); directory pages
// and error pages carry neither. The preconditions of a GET or HEAD are
// evaluated in the order of RFC 9110 13.2.2: 412, then 304 with the
// validators and no body, then "If-Range" deciding whether a "Range" applies.
//
// The handlers take their descriptors from, and keep them in, `files`: the
// open-file cache of the file server they belong to.
#pragma once

#include "http/request.hpp"
#include "handler/open_file_cache.hpp"
#include "handler/range.hpp"
#include "handler/route_table.hpp"

#include <expected>
#include <optional>
#include <string>

namespace brenvale::handler {

// Pre-interceptor: when the path names no existing regular file, tries the
// path with ".html", then ".php" appended, and takes the first that exists.
// Leaves the metadata of the name it settled on in `context`, as `files`
// gives it (open_file_cache.hpp: within its window, without a stat).
void extension_fallback(http::Request& request, RequestContext& context, OpenFileCache& files);

// Exact route "/" for GET (`send_body`) and HEAD: serve_file for the root's
// index.html when it is a regular file, else for the root's index page.
[[nodiscard]] std::expected<void, std::string> root_index_handler(http::Request& request, RequestContext& context,
                                                                  OpenFileCache& files, bool send_body);

// Sets the status and the response headers for the file the path names, and
// sends nothing: "Content-Type" (MIME type, or text/html for a directory),
// "Content-Length", the validators, 403 or 404 when the file cannot be
// opened, 304 or 412 from the preconditions, and the range step (206 or 416).
// Returns the range when a "Range" header was applied; a "Range" that cannot
// be parsed, or that "If-Range" rules out, is ignored.
[[nodiscard]] std::expected<std::optional<ByteRange>, std::string> prepare_file_response(http::Request& request,
                                                                                         OpenFileCache& files);

// The default handler of GET (`send_body`) and of HEAD: the file, the index
// page or the error page the path names. HEAD gets the same status and
// headers as GET, and no body. Uses the metadata in `context` when it is
// about the file the path names.
[[nodiscard]] std::expected<void, std::string> serve_file(http::Request& request, RequestContext& context,
                                                          OpenFileCache& files, bool send_body);

// False only when the query parameter "hidden" is exactly "false".
[[nodiscard]] bool read_show_hidden(const http::Request& request);

} // namespace brenvale::handler
