// Uploads and deletion: POST stores the request body as the file its path
// names, DELETE removes that file.
//
// An upload never tears or destroys what was there: the body goes to a
// temporary file in the target's directory, which replaces the target by
// rename only once the whole body has arrived. A failed or interrupted upload
// removes its temporary file and leaves the previous file (or its absence)
// untouched; concurrent uploads to one name never interleave, the last one to
// finish wins. An existing target keeps its permission bits, and a target that
// is a symbolic link keeps the link while the file it points to gets the new
// content.
//
// The body is read as the request frames it (a Content-Length, a chunked
// body decoded, none at all for an empty file). A client that sent
// "Expect: 100-continue" is invited with a 100 only once the target is known
// to be writable, right before the body is read; a refused upload (403, 404)
// never reads the body. A body that fails to arrive whole also marks the
// connection to close.
#pragma once

#include "http/request.hpp"
#include "server/handler/open_file_cache.hpp"

#include <expected>
#include <string>

namespace brenvale::handler {

// Default handler of POST. Drops the replaced file's descriptor from `files`.
[[nodiscard]] std::expected<void, std::string> receive_upload(http::Request& request, OpenFileCache& files);

// Default handler of DELETE. Drops the removed file's descriptor from
// `files`, so that its space is freed at once.
[[nodiscard]] std::expected<void, std::string> delete_file(http::Request& request, OpenFileCache& files);

} // namespace brenvale::handler
