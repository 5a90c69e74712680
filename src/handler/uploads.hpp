// Uploads and deletion: POST stores the request body as the file its path
// names, DELETE removes that file.
//
// An upload never tears or destroys what was there, and leaves no name behind
// until it is complete: the body goes to an unnamed file in the target's
// directory (O_TMPFILE), which gets a hidden temporary name (linkat) and
// replaces the target by rename only once the whole body has arrived, so the
// replace is atomic. A failed, interrupted or killed upload leaves nothing: the
// unnamed file vanishes with its descriptor, even when the process dies or the
// power fails. Where the file system refuses unnamed files (EOPNOTSUPP, or
// EISDIR and EINVAL from kernels and file systems without them) the body goes
// to a named temporary file instead, removed again when the upload fails.
// Either way a failed upload leaves the previous file (or its absence)
// untouched; concurrent uploads to one name never interleave, the last one to
// finish wins. An existing target keeps its permission bits, and a target that
// is a symbolic link keeps the link while the file it points to gets the new
// content. A 200 means the upload is durable: the data is flushed before the
// file gets its name and the directory after the rename (likewise after a
// deletion's unlink), before the answer goes out.
//
// Writes never leave the root: the target's directories are opened beneath
// the root (os/beneath.hpp), and a path whose directories, or a final name
// that is a symbolic link, lead outside it through a link is answered 403 and
// changes nothing. Links that stay inside work. DELETE of a name that is a
// symbolic link removes the link itself, which lies inside.
//
// With an upload size limit, a body announced longer than the limit is
// answered 413 before anything is read or opened; a chunked body that passes
// it fails the upload (nothing is replaced, the temporary file goes) with 413,
// and the connection closes.
//
// Temporary upload names are never served: GET, HEAD, POST and DELETE of a
// path whose last component is one answer 404, and index pages leave them
// out, so no client can read, replace or remove a file being uploaded (or one
// that a crash left behind on a file system without unnamed files).
//
// The body is read as the request frames it (a Content-Length, a chunked
// body decoded, none at all for an empty file). A client that sent
// "Expect: 100-continue" is invited with a 100 only once the target is known
// to be writable, right before the body is read; a refused upload (403, 404)
// never reads the body. A body that fails to arrive whole also marks the
// connection to close.
//
// Both honour the write preconditions (conditional.hpp): "If-Match" (a POST
// with "If-Match: *" replaces only an existing file), "If-None-Match: *" (a
// POST creates only a file that does not exist) and "If-Unmodified-Since". A
// failed precondition is answered 412 and changes nothing; an upload checks
// before it reads the body and once more right before its rename. Within the
// process, that last check and the rename (or a deletion's check and unlink)
// hold the name's lock in `names`, so two conditional writes to one name can
// never both pass against the same old file.
#pragma once

#include "http/request.hpp"
#include "handler/conditional.hpp"
#include "handler/open_file_cache.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brenvale::handler {

struct UploadSettings {
    // The largest request body an upload stores, in bytes; none by default.
    std::optional<std::uint64_t> max_upload_size;
};

// Default handler of POST. Drops the replaced file's descriptor from `files`.
[[nodiscard]] std::expected<void, std::string> receive_upload(http::Request& request, OpenFileCache& files,
                                                              NameLocks& names,
                                                              const UploadSettings& settings = {});

// Default handler of DELETE. Drops the removed file's descriptor from
// `files`, so that its space is freed at once. A missing file is 404 whatever
// the preconditions say (RFC 9110 13.2.1).
[[nodiscard]] std::expected<void, std::string> delete_file(http::Request& request, OpenFileCache& files,
                                                           NameLocks& names);

// True when `name`, one file name, has the form of a temporary upload name:
// ".{base}.upload-{six}" with a non-empty {base} (the target's file name), or
// ".upload-{six}" alone (used when the longer form would exceed NAME_MAX),
// where {six} is exactly six characters of A-Z, a-z and 0-9. Nothing else
// matches: "a.upload-abc123" (no leading dot), "..upload-abc123" (empty
// base), ".a.upload-abc12" (five), ".a.upload-abc1234" (seven),
// ".a.upload-abc_12".
[[nodiscard]] bool is_upload_temp_name(std::string_view name);

// True when the last component of the file-system path `path` (one trailing
// "/" ignored) is a temporary upload name.
[[nodiscard]] bool names_upload_temp_file(std::string_view path);

// Test hook: with `refuse` true, uploads behave as on a file system that
// refuses unnamed files, and write a named temporary file instead. Off by
// default; for tests of that path only.
void refuse_unnamed_upload_files_for_testing(bool refuse);

} // namespace brenvale::handler
