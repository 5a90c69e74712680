/*
 * Checks the type lookup through its public function only, with outcome() turning a result or an
 * error into one string. One test walks through the table's extensions and tries each again with a
 * capital letter, so a change to the table in mime.cpp needs the same change here. Another covers
 * how the extension is cut out of a path, and the last one shows that the subtype is a view into
 * the path and not a copy.
 */
#include "handler/mime.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace brenvale::handler {
namespace {

using namespace std::string_view_literals;

// The text form, or "error: " and the error text, so a row compares at once.
std::string outcome(std::string_view path) {
    // The result may point into the bytes behind `path`, which belong to the caller and live
    // through this call; text() copies them before the function returns.
    auto type = mime_for_path(path);
    return type ? type->text() : "error: " + type.error();
}

// The expected types are written out in full even where the table in mime.cpp stores only the
// top-level type, so that the joining of "image" and "bmp" is tested as well.
TEST(MimeForPath, EveryTableExtension) {
    struct Row {
        std::string_view extension;
        std::string_view type;
    };
    // clang-format off
    static constexpr Row rows[] = {
        {"7z",     "application/x-7z-compressed"},
        {"bz",     "application/x-bzip"},
        {"gz",     "application/gzip"},
        {"js",     "text/javascript"},
        {"sh",     "application/x-sh"},
        {"ts",     "video/mp2t"},
        {"3g2",    "video/3gpp2"},
        {"3gp",    "video/3gpp"},
        {"aac",    "audio/aac"},
        {"abw",    "application/x-abiword"},
        {"arc",    "application/x-freearc"},
        {"avi",    "video/x-msvideo"},
        {"azw",    "application/vnd.amazon.ebook"},
        {"bin",    "application/octet-stream"},
        {"bmp",    "image/bmp"},
        {"bz2",    "application/x-bzip2"},
        {"cda",    "application/x-cdf"},
        {"csh",    "application/x-csh"},
        {"css",    "text/css"},
        {"csv",    "text/csv"},
        {"doc",    "application/msword"},
        {"eot",    "application/vnd.ms-fontobject"},
        {"gif",    "image/gif"},
        {"htm",    "text/htm"},
        {"ico",    "image/vnd.microsoft.icon"},
        {"ics",    "text/calendar"},
        {"jar",    "application/java-archive"},
        {"jpg",    "image/jpeg"},
        {"mid",    "audio/x-midi"},
        {"mjs",    "text/javascript"},
        {"mkv",    "video/mkv"},
        {"mp3",    "audio/mpeg"},
        {"mp4",    "video/mp4"},
        {"odp",    "application/vnd.oasis.opendocument.presentation"},
        {"ods",    "application/vnd.oasis.opendocument.spreadsheet"},
        {"odt",    "application/vnd.oasis.opendocument.text"},
        {"oga",    "audio/ogg"},
        {"ogv",    "audio/ogg"},
        {"ogx",    "application/ogg"},
        {"otf",    "font/otf"},
        {"php",    "application/x-httpd-php"},
        {"png",    "image/png"},
        {"ppt",    "application/vnd.ms-powerpoint"},
        {"rar",    "application/vnd.rar"},
        {"rtf",    "application/rtf"},
        {"svg",    "image/svg+xml"},
        {"tar",    "application/x-tar"},
        {"tif",    "image/tiff"},
        {"ttf",    "font/ttf"},
        {"txt",    "text/plain"},
        {"vsd",    "application/vnd.visio"},
        {"wav",    "audio/wav"},
        {"xls",    "application/vnd.ms-excel"},
        {"xml",    "application/xml"},
        {"xul",    "application/vnd.mozilla.xul+xml"},
        {"zip",    "application/zip"},
        {"apng",   "image/apng"},
        {"avif",   "image/avif"},
        {"docx",   "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"epub",   "application/epub+zip"},
        {"flac",   "audio/flac"},
        {"html",   "text/html"},
        {"jpeg",   "image/jpeg"},
        {"json",   "application/json"},
        {"midi",   "audio/x-midi"},
        {"mpeg",   "video/mpeg"},
        {"mpkg",   "application/vnd.apple.installer+xml"},
        {"opus",   "audio/opus"},
        {"pptx",   "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"tiff",   "image/tiff"},
        {"weba",   "audio/webm"},
        {"webm",   "video/webm"},
        {"webp",   "image/webp"},
        {"woff",   "font/woff"},
        {"xlsx",   "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"woff2",  "font/woff2"},
        {"xhtml",  "application/xhtml+xml"},
        {"jsonld", "application/ld+json"},
    };
    // clang-format on
    for (const Row& row : rows) {
        // The directory has a dot of its own, so a search that ignored the last "/" would still
        // have to find the right one. For "gz" the path is "dir.d/file.gz".
        const std::string path = "dir.d/file." + std::string(row.extension);
        EXPECT_EQ(outcome(path), row.type) << path;

        // The same extension with its first letter upper-cased is not in the
        // table (no case folding).
        std::string shouted = path;
        // Starts at the extension's first byte and changes only the first lower-case letter, which
        // need not come first: "7z" becomes "7Z" and "3g2" becomes "3G2". Every row has such a
        // letter, so the changed path always differs from the original.
        for (std::size_t i = path.size() - row.extension.size(); i < shouted.size(); ++i) {
            // islower and toupper take an int that must be in the range of unsigned char or EOF,
            // so a plain char, which may be negative, is converted first.
            const auto c = static_cast<unsigned char>(shouted[i]);
            if (std::islower(c)) {
                shouted[i] = static_cast<char>(std::toupper(c));
                break;
            }
        }
        // One capital letter is enough to miss the table, since the packed key is made from the
        // bytes as they are.
        EXPECT_EQ(outcome(shouted), "error: Unknown extension") << shouted;
    }
}

// Separates the two outcomes that are easy to mix up: a name without an extension is text/plain,
// while an extension that the table lacks is an error. "archive.tar.gz" is looked up as "gz"
// alone, and ".bashrc.sh" has an extension because its last dot is not the leading one.
TEST(MimeForPath, ExtensionOfTheLastName) {
    struct Row {
        // Rows that contain a NUL use the sv suffix, which keeps the literal's full length. Made
        // from a plain literal, the view would end at the NUL, and "file.png\0.txt" would be
        // tested as "file.png".
        std::string_view path;
        // Either the type's text or "error: " and the error text, in the form outcome() returns.
        std::string_view expected;
    };
    // clang-format off
    static constexpr Row rows[] = {
        // No extension, or an empty one.
        {"README",                 "text/plain"},
        {"",                       "text/plain"},
        {".profile",               "text/plain"},
        {"dir/.profile",           "text/plain"},
        {"..",                     "text/plain"},
        {"dir/..",                 "text/plain"},
        {"notes.",                 "text/plain"},
        {"dir.png/README",         "text/plain"},
        // Trailing "/" and "." components name no file.
        {"/root.d/sub.png/",       "image/png"},
        {"/root.d/a.css/.",        "text/css"},
        // Only the last suffix counts; no lower-casing.
        {"archive.tar.gz",         "application/gzip"},
        {"archive.tgz",            "error: Unknown extension"},
        {".bashrc.sh",             "application/x-sh"},
        {"photo.png",              "image/png"},
        {"photo.PNG",              "error: Unknown extension"},
        {"page.Html",              "error: Unknown extension"},
        {"page.htm",               "text/htm"},
        {"page.html",              "text/html"},
        {"clip.ogv",               "audio/ogg"},
        {"font.woff2",             "font/woff2"},
        {"data.jsonld",            "application/ld+json"},
        {"report.pdf",             "error: Unknown extension"},
        // Lengths 1 and 7 are never looked up; near misses of entries.
        {"file.x",                 "error: Unknown extension"},
        {"file.torrent",           "error: Unknown extension"},
        {"file.jsonldx",           "error: Unknown extension"},
        {"file.pn",                "error: Unknown extension"},
        {"file.pngg",              "error: Unknown extension"},
        {"file.js ",               "error: Unknown extension"},
        // Bytes outside ASCII and NUL are ordinary bytes.
        {"file.\xC3\xA9t\xC3\xA9", "error: Unknown extension"},
        {"file.p\0g"sv,            "error: Unknown extension"},
        {"file.png\0.txt"sv,       "text/plain"},
        {"file.txt\0.png"sv,       "image/png"},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(outcome(row.path), row.expected) << '"' << row.path << '"';
}

TEST(MimeForPath, SubtypeFromTheExtensionReferencesThePath) {
    // A named string that lives to the end of the test, because `type` keeps pointing into it;
    // with a temporary the later checks would read freed memory.
    const std::string path = "img/photo.webp";
    auto type = mime_for_path(path);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->top_type, "image");
    // Compares addresses, not characters: the subtype must begin at the last 4 bytes of the path,
    // the length of "webp". A copy with equal text would fail here.
    EXPECT_EQ(type->sub_type.data(), path.data() + path.size() - 4);

    // Starts with text in the buffer to show that append_to adds to it and does not replace it.
    std::string out = "Content-Type: ";
    type->append_to(out);
    EXPECT_EQ(out, "Content-Type: image/webp");
}

} // namespace
} // namespace brenvale::handler
