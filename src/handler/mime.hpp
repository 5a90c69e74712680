// MIME types of served files, chosen by the file name's extension.
//
// A fixed built-in table maps 78 extensions (2 to 6 bytes, case-sensitive,
// compared byte for byte) to a "Content-Type" value. There is no
// configuration, no content sniffing and no charset parameter. The lookup is
// a compiled decision on the extension's length and bytes: no table is built
// at run time and nothing is allocated.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brenvale::handler {

// A MIME type, "{top_type}/{sub_type}". Both parts refer either to constant
// text or, for types whose subtype is the extension itself (png gives
// image/png), into the path given to mime_for_path, which must outlive the
// value; turn it into text at once.
struct MimeType {
    std::string_view top_type;
    std::string_view sub_type;

    // The text form, "{top_type}/{sub_type}".
    [[nodiscard]] std::string text() const;
    // Appends the text form to `out`.
    void append_to(std::string& out) const;
};

// The MIME type for the file `path` names, by the extension of its last
// component: the bytes after the last "." of the file name. Trailing "/" and
// "." components are not file names ("a.txt/" is a.txt).
//   - no extension (README, .profile, "..") or an empty one (notes.):
//     text/plain;
//   - an extension in the table: its type (archive.tar.gz -> application/gzip);
//   - any other extension, including one of 1 or more than 6 bytes and every
//     case variant of a table entry (PNG, Html): "Unknown extension".
// "Malformatted mime type" would report a table type without a "/"-separated
// top and subtype; no entry has that form. `path` is expected to be UTF-8
// (a request path always is); an extension with bytes outside ASCII is never
// in the table and gives "Unknown extension". A NUL byte is an ordinary byte.
// Never allocates on success.
[[nodiscard]] std::expected<MimeType, std::string> mime_for_path(std::string_view path);

} // namespace brenvale::handler
