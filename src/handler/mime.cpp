/*
 * Finds a file's MIME type from its name in three steps: extension_of cuts the extension out of
 * the path, lookup finds its rule by a switch on the packed bytes, and mime_for_path turns the
 * rule into a top-level type and a subtype. The length check in mime_for_path has to come before
 * lookup, because key has room for only a few bytes. Everything on the success path is a view,
 * either of a string literal or of the caller's path, so no text is copied until MimeType writes
 * itself out.
 */
#include "handler/mime.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace brenvale::handler {
namespace {

// The length of the longest table entry, "jsonld". An entry longer than this would never be
// reached, as mime_for_path turns the extension away first. The packing in key sets a hard limit
// of 7: an eighth byte would fall on the length byte.
constexpr std::size_t kMaxExtension = 6;

// An extension of 2 to 6 bytes packed into one integer: the length in the top
// byte, the bytes below it. Distinct extensions give distinct keys, so the
// switch below is an exact byte-for-byte comparison that the compiler turns
// into a jump table or a binary search on constants.
constexpr std::uint64_t key(std::string_view extension) noexcept {
    // The length keeps extensions apart that differ only by trailing NUL bytes: without it "js"
    // and "js" followed by a NUL would pack to the same number.
    std::uint64_t k = static_cast<std::uint64_t>(extension.size()) << 56;
    for (std::size_t i = 0; i < extension.size(); ++i)
        k |= static_cast<std::uint64_t>(static_cast<unsigned char>(extension[i])) << (8 * i);
    // For "gz" this is 0x0200000000007A67: length 2 on top, "g" (0x67) in the lowest byte and "z"
    // (0x7A) above it.
    return k;
}

// What the table says about an extension: a complete type text, or a
// top-level type whose subtype is the extension as written.
struct Rule {
    // "image/svg+xml" for a complete type, "image" alone when the subtype comes from the
    // extension. Empty means that the extension is not in the table.
    std::string_view type;
    bool subtype_is_extension = false;
};

// For extensions that differ from their subtype, as jpg does from "jpeg". The text must contain a
// "/", or mime_for_path answers with an error.
constexpr Rule full_type(std::string_view type) noexcept {
    return {type, false};
}
// `top` is the bare top-level type without a "/": "audio" for aac becomes audio/aac. The subtype
// is then the path's own bytes.
constexpr Rule subtype_is_extension(std::string_view top) noexcept {
    return {top, true};
}

// The table entry for `extension` (2 to 6 bytes), or an empty rule.
constexpr Rule lookup(std::string_view extension) noexcept {
    // The case labels are computed by key at compile time, so an extension entered twice is a
    // compile error, not a silently ignored entry. The order of the cases has no effect on the
    // result.
    switch (key(extension)) {
    case key("7z"):
        return full_type("application/x-7z-compressed");
    case key("bz"):
        return full_type("application/x-bzip");
    case key("gz"):
        return full_type("application/gzip");
    case key("js"):
        return full_type("text/javascript");
    case key("sh"):
        return full_type("application/x-sh");
    case key("ts"):
        return full_type("video/mp2t");
    case key("3g2"):
        return full_type("video/3gpp2");
    case key("3gp"):
        return full_type("video/3gpp");
    case key("aac"):
        return subtype_is_extension("audio");
    case key("abw"):
        return full_type("application/x-abiword");
    case key("arc"):
        return full_type("application/x-freearc");
    case key("avi"):
        return full_type("video/x-msvideo");
    case key("azw"):
        return full_type("application/vnd.amazon.ebook");
    case key("bin"):
        return full_type("application/octet-stream");
    case key("bmp"):
        return subtype_is_extension("image");
    case key("bz2"):
        return full_type("application/x-bzip2");
    case key("cda"):
        return full_type("application/x-cdf");
    case key("csh"):
        return full_type("application/x-csh");
    case key("css"):
        return subtype_is_extension("text");
    case key("csv"):
        return subtype_is_extension("text");
    case key("doc"):
        return full_type("application/msword");
    case key("eot"):
        return full_type("application/vnd.ms-fontobject");
    case key("gif"):
        return subtype_is_extension("image");
    case key("htm"):
        return subtype_is_extension("text");
    case key("ico"):
        return full_type("image/vnd.microsoft.icon");
    case key("ics"):
        return full_type("text/calendar");
    case key("jar"):
        return full_type("application/java-archive");
    case key("jpg"):
        return full_type("image/jpeg");
    case key("mid"):
        return full_type("audio/x-midi");
    case key("mjs"):
        return full_type("text/javascript");
    case key("mkv"):
        return subtype_is_extension("video");
    case key("mp3"):
        return full_type("audio/mpeg");
    case key("mp4"):
        return subtype_is_extension("video");
    case key("odp"):
        return full_type("application/vnd.oasis.opendocument.presentation");
    case key("ods"):
        return full_type("application/vnd.oasis.opendocument.spreadsheet");
    case key("odt"):
        return full_type("application/vnd.oasis.opendocument.text");
    case key("oga"):
        return full_type("audio/ogg");
    case key("ogv"):
        return full_type("audio/ogg");
    case key("ogx"):
        return full_type("application/ogg");
    case key("otf"):
        return subtype_is_extension("font");
    case key("php"):
        return full_type("application/x-httpd-php");
    case key("png"):
        return subtype_is_extension("image");
    case key("ppt"):
        return full_type("application/vnd.ms-powerpoint");
    case key("rar"):
        return full_type("application/vnd.rar");
    case key("rtf"):
        return subtype_is_extension("application");
    case key("svg"):
        return full_type("image/svg+xml");
    case key("tar"):
        return full_type("application/x-tar");
    case key("tif"):
        return full_type("image/tiff");
    case key("ttf"):
        return subtype_is_extension("font");
    case key("txt"):
        return full_type("text/plain");
    case key("vsd"):
        return full_type("application/vnd.visio");
    case key("wav"):
        return subtype_is_extension("audio");
    case key("xls"):
        return full_type("application/vnd.ms-excel");
    case key("xml"):
        return subtype_is_extension("application");
    case key("xul"):
        return full_type("application/vnd.mozilla.xul+xml");
    case key("zip"):
        return subtype_is_extension("application");
    case key("apng"):
        return subtype_is_extension("image");
    case key("avif"):
        return subtype_is_extension("image");
    case key("docx"):
        return full_type("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    case key("epub"):
        return full_type("application/epub+zip");
    case key("flac"):
        return subtype_is_extension("audio");
    case key("html"):
        return subtype_is_extension("text");
    case key("jpeg"):
        // Here the extension is itself the subtype, so the short form does; jpg above has to write
        // out the full type to reach the same image/jpeg.
        return subtype_is_extension("image");
    case key("json"):
        return subtype_is_extension("application");
    case key("midi"):
        return full_type("audio/x-midi");
    case key("mpeg"):
        return subtype_is_extension("video");
    case key("mpkg"):
        return full_type("application/vnd.apple.installer+xml");
    case key("opus"):
        return subtype_is_extension("audio");
    case key("pptx"):
        return full_type("application/vnd.openxmlformats-officedocument.presentationml.presentation");
    case key("tiff"):
        return full_type("image/tiff");
    case key("weba"):
        return full_type("audio/webm");
    case key("webm"):
        return subtype_is_extension("video");
    case key("webp"):
        return subtype_is_extension("image");
    case key("woff"):
        return subtype_is_extension("font");
    case key("xlsx"):
        return full_type("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    case key("woff2"):
        return subtype_is_extension("font");
    case key("xhtml"):
        return full_type("application/xhtml+xml");
    case key("jsonld"):
        return full_type("application/ld+json");
    default:
        // A rule with an empty type, which mime_for_path reports as "Unknown extension".
        return {};
    }
}

// The extension of the last file name in `path`; nullopt when the name has
// none (no ".", only a leading ".", or the name "..").
std::optional<std::string_view> extension_of(std::string_view path) noexcept {
    // Trailing separators and "." components name no file.
    for (;;) {
        // Takes off one byte per pass until neither form matches: "a.css/." becomes "a.css/" and
        // then "a.css". The "." goes only when it is a whole component, so "notes." and "dir/.."
        // stay as they are. A path of only such parts ends up empty.
        if (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        else if (path == "." || path.ends_with("/."))
            path.remove_suffix(1);
        else
            break;
    }
    // The directory part is cut off before the search for a dot, so that "dir.png/README" does not
    // take its extension from the directory. Without a slash the whole path is the name.
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    // A dot at index 0 is a hidden file's leading dot, as in ".profile". In ".." the last dot is
    // at index 1, so that test does not catch it and the name is compared as a whole.
    if (dot == std::string_view::npos || dot == 0 || name == "..")
        return std::nullopt;
    // Empty for a name that ends in a dot: in "notes." the dot is at 5 and the name has 6 bytes.
    // The result points into `path`.
    return name.substr(dot + 1);
}

} // namespace

// Reserves the exact length first, 5 + 1 + 3 for "image/png", so that append_to does not have to
// grow the string.
std::string MimeType::text() const {
    std::string out;
    out.reserve(top_type.size() + 1 + sub_type.size());
    append_to(out);
    return out;
}

// Keeps what `out` already holds, so a header line can be built in one buffer.
void MimeType::append_to(std::string& out) const {
    out.append(top_type);
    out.push_back('/');
    out.append(sub_type);
}

std::expected<MimeType, std::string> mime_for_path(std::string_view path) {
    std::optional<std::string_view> found = extension_of(path);
    // Has to come before the length check, which would otherwise turn the empty extension of
    // "notes." into an error instead of text/plain.
    if (!found || found->empty())
        return MimeType{"text", "plain"};
    std::string_view extension = *found;
    // Keeps the input of key within the bytes it has room for, whatever the length of the file
    // name. One-byte extensions are refused here too, as the table has none.
    if (extension.size() < 2 || extension.size() > kMaxExtension)
        return std::unexpected("Unknown extension");
    Rule rule = lookup(extension);
    if (rule.type.empty())
        return std::unexpected("Unknown extension");
    // For "photo.png" the rule holds "image" and the subtype is the "png" inside the caller's
    // path, so the result must not outlive that path.
    if (rule.subtype_is_extension)
        return MimeType{rule.type, extension};
    // "top/sub", the subtype ending at a further "/" if there is one.
    std::size_t slash = rule.type.find('/');
    // "image/svg+xml" splits at index 5 into "image" and "svg+xml". These checks depend on the
    // table's texts alone, not on the path.
    if (slash == std::string_view::npos)
        return std::unexpected("Malformatted mime type");
    std::string_view top = rule.type.substr(0, slash);
    std::string_view sub = rule.type.substr(slash + 1);
    // Without a further "/" find returns npos, and substr then keeps the whole subtype.
    sub = sub.substr(0, sub.find('/'));
    if (top.empty() || sub.empty())
        return std::unexpected("Malformatted mime type");
    return MimeType{top, sub};
}

} // namespace brenvale::handler
