// Directory index pages: the HTML listing served for a directory under the
// root (the process's working directory, os/working_directory.hpp).
//
// A page holds a title and heading "Index of /{dir}", then a table with a
// header row, a link to the parent directory when that lies inside the root,
// and one row per entry (icon, link, and for non-directories the size), in
// byte order of the names. Links are absolute paths from the root with every
// component percent-encoded (url/url.hpp); when dot-files are hidden every
// link carries "?hidden=false" so the choice survives navigation. Names and
// the title are HTML-escaped (& < > " only).
//
// All functions keep no state between calls and are safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace brenvale::handler {

// Why an index page could not be built: the error text, and the errno of the
// failed system call (0 for the other failures), so that a caller can tell a
// server out of descriptors from a directory that cannot be listed.
struct IndexError {
    // A failure that is not the system's: `text` alone.
    IndexError(std::string text, int os_error = 0) : text(std::move(text)), os_error(os_error) {}
    std::string text;
    int os_error;
};

// The index page of `directory`, a file-system path under the root such as
// Request::local_path() gives (root + "/" + relative path, possibly with a
// trailing "/"). When `show_hidden` is false, entries whose names begin with
// "." are left out (the directory's own name may still begin with one) and
// every link carries "?hidden=false".
// Fails with (the IndexError's text):
//   the system's text (os::os_error_text), with its errno, when the working
//     directory cannot be read, the directory cannot be opened or listed, or
//     the metadata of any entry cannot be read (a dangling symbolic link
//     fails the whole page, hidden or not: metadata is read before names are
//     filtered);
//   "Path is invalid Unicode" when the root, the directory's path below it or
//     an entry name is not UTF-8;
//   "prefix not found" when `directory` does not lie under the root
//     (compared component by component; a ".." component below the root
//     counts as outside).
[[nodiscard]] std::expected<std::string, IndexError> render_directory_index(const std::string& directory,
                                                                            bool show_hidden);

// What a link names: a directory's link ends with "/" ("/docs/"), as mirroring
// clients (lftp, rclone, wget) tell a directory from a file by it.
enum class LinkTo : bool { File, Directory };

// Appends the link to `relative_path` (a path relative to the root, "" for
// the root): "/" and the percent-encoded component for each component (empty
// and "." components are skipped), "/" for the root itself, a final "/" for
// any other directory, then "?hidden=false" when `show_hidden` is false.
// "my docs/a.txt" gives "/my%20docs/a.txt", the directory "my docs" gives
// "/my%20docs/". Fails with "Path is invalid Unicode", leaving `out`
// unchanged, when `relative_path` is not UTF-8.
[[nodiscard]] std::expected<void, std::string> append_index_link(std::string& out, std::string_view relative_path,
                                                                 bool show_hidden, LinkTo target);

// The link append_index_link makes, as its own text.
[[nodiscard]] std::expected<std::string, std::string> index_link(std::string_view relative_path, bool show_hidden,
                                                                 LinkTo target);

// The Size column text for `n` bytes: "{n} bytes" below 1024; a value in
// "KiB", "MiB" or "GiB" rounded to one decimal and shown without decimals
// (ties to even: 1536 gives "2 KiB") except for a fractional GiB value
// ("1.5 GiB"); `n` in decimal alone from 4294967296 on.
[[nodiscard]] std::string format_size(std::uint64_t n);

} // namespace brenvale::handler
