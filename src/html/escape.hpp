// Escaping of untrusted text (file names, paths) for the HTML builder, which
// itself writes every text byte for byte (node.hpp).
#pragma once

#include <string>
#include <string_view>

namespace brenvale::html {

// Appends `text` to `out` with "&", "<", ">" and '"' replaced by "&amp;",
// "&lt;", "&gt;" and "&quot;"; every other byte, invalid UTF-8 included, is
// kept as it is. The result is safe as element content and as a
// double-quoted attribute value.
void append_escaped(std::string& out, std::string_view text);

// The number of bytes append_escaped appends for `text`.
[[nodiscard]] std::size_t escaped_size(std::string_view text);

} // namespace brenvale::html
