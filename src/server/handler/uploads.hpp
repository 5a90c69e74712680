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
#pragma once

#include "http/request.hpp"

#include <expected>
#include <string>

namespace brenvale::handler {

// Default handler of POST.
[[nodiscard]] std::expected<void, std::string> receive_upload(http::Request& request);

// Default handler of DELETE.
[[nodiscard]] std::expected<void, std::string> delete_file(http::Request& request);

} // namespace brenvale::handler
