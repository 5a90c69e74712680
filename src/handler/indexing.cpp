#include "handler/indexing.hpp"

#include "html/escape.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/path.hpp"
#include "os/working_directory.hpp"
#include "handler/uploads.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brenvale::handler {
namespace {

constexpr std::string_view kInvalidUnicode = "Path is invalid Unicode";
constexpr std::string_view kPrefixNotFound = "prefix not found";

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::unexpected<IndexError> fail_os(int errno_value) {
    return std::unexpected(IndexError(os::os_error_text(errno_value), errno_value));
}

// The next component of `rest`, consumed from its front. Empty and "."
// components are no names and are skipped, as path normalisation does.
std::optional<std::string_view> next_component(std::string_view& rest) {
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        if (!part.empty() && part != ".")
            return part;
    }
    return std::nullopt;
}

// `directory` relative to `root`, component by component, as "a/b" ("" for
// the root itself). Both are absolute; a ".." below the root could climb out
// of it and is treated as not lying under it.
std::expected<std::string, std::string> relative_to_root(std::string_view root, std::string_view directory) {
    if (!root.starts_with('/') || !directory.starts_with('/'))
        return fail(kPrefixNotFound);
    while (std::optional<std::string_view> want = next_component(root)) {
        std::optional<std::string_view> have = next_component(directory);
        if (!have || *have != *want)
            return fail(kPrefixNotFound);
    }
    std::string relative;
    relative.reserve(directory.size());
    while (std::optional<std::string_view> part = next_component(directory)) {
        if (*part == "..")
            return fail(kPrefixNotFound);
        if (!relative.empty())
            relative.push_back('/');
        relative.append(*part);
    }
    return relative;
}

// "/" and the percent-encoded component for each component of `path`.
void append_encoded_components(std::string& out, std::string_view path) {
    while (std::optional<std::string_view> part = next_component(path)) {
        out.push_back('/');
        url::url_encode_append(out, *part);
    }
}

constexpr std::string_view kHiddenQuery = "?hidden=false";

void append_hidden_query(std::string& out, bool show_hidden) {
    if (!show_hidden)
        out.append(kHiddenQuery);
}

void append_size(std::string& out, std::uint64_t n) {
    constexpr std::uint64_t kNoUnitFrom = std::uint64_t{1} << 32;
    if (n >= kNoUnitFrom) {
        text::append_decimal(out, n);
        return;
    }
    if (n < 1024) {
        text::append_decimal(out, n);
        out.append(" bytes");
        return;
    }
    static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB"};
    std::size_t unit = 0;
    double v = static_cast<double>(n) / 1024.0;
    // Below 2^32 bytes the value is under 4 GiB, so GiB is the last unit.
    while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
        v /= 1024.0;
        ++unit;
    }
    // One decimal kept, halves away from zero.
    v = std::round(v * 10.0) / 10.0;
    if (unit == 2 && v != std::trunc(v)) {
        char digits[32];
        auto result = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, 1);
        out.append(digits, result.ptr);
    } else {
        // No decimals: nearest integer, ties to even (2.5 KiB shows as 2).
        auto whole = static_cast<std::uint64_t>(std::floor(v));
        double fraction = v - static_cast<double>(whole);
        if (fraction > 0.5 || (fraction == 0.5 && whole % 2 == 1))
            ++whole;
        text::append_decimal(out, whole);
    }
    out.push_back(' ');
    out.append(kUnits[unit]);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// One directory entry with its metadata (symbolic links followed), or the
// errno of reading that metadata; a failure is reported only once the
// entries are sorted, so the first failing entry in page order wins.
struct Entry {
    std::size_t name_offset = 0;
    std::size_t name_size = 0;
    std::uint64_t size = 0;
    int error = 0;
    bool is_directory = false;
};

// All entries of `directory` but "." and "..", their names packed into
// `names`, in one readdir pass with one fstatat per entry.
std::expected<std::vector<Entry>, IndexError> list_entries(const std::string& directory, std::string& names) {
    auto name = os::c_path(directory);
    if (!name)
        return fail_os(name.error());
    os::UniqueFd fd(::open(*name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return fail_os(errno);
    DirHandle dir(::fdopendir(fd.get()));
    if (!dir)
        return fail_os(errno);
    (void)fd.release(); // the directory stream owns it now
    const int dir_fd = ::dirfd(dir.get());

    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (item == nullptr) {
            if (errno != 0)
                return fail_os(errno);
            break;
        }
        std::string_view name(item->d_name);
        // A temporary upload name is not listed: the file is not there for
        // clients, and it may be gone by the time its metadata is read.
        if (name == "." || name == ".." || is_upload_temp_name(name))
            continue;
        Entry entry;
        entry.name_offset = names.size();
        entry.name_size = name.size();
        names.append(name);
        struct stat metadata;
        if (::fstatat(dir_fd, item->d_name, &metadata, 0) != 0) {
            entry.error = errno;
        } else {
            entry.is_directory = S_ISDIR(metadata.st_mode);
            entry.size = static_cast<std::uint64_t>(metadata.st_size);
        }
        entries.push_back(entry);
    }
    return entries;
}

constexpr std::string_view kTitlePrefix = "Index of /";

// The page as the HTML builder's document renders it (html/document.hpp):
// one line, every element closed, each link's only attribute its href.
constexpr std::string_view kPageStart = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></meta><title>";
constexpr std::string_view kAfterTitle =
    "</title><style>body{text-align:left;}td{padding-right:1em;}td:first-child{padding-right:0.2em;}</style></head>"
    "<body><h1>";
constexpr std::string_view kAfterHeading = "</h1><table><tr><th></th><th>Name</th><th>Size</th></tr>";
constexpr std::string_view kParentStart = "<tr><td>&larr; </td><td><a href=\"";
constexpr std::string_view kParentEnd = "\">..</a></td></tr>";
constexpr std::string_view kRowStart = "<tr><td>";
constexpr std::string_view kDirectoryIcon = "&#128447;";
constexpr std::string_view kFileIcon = "&#128456;";
static_assert(kDirectoryIcon.size() == kFileIcon.size());
constexpr std::string_view kIcon = kFileIcon; // for sizing: both icons are as long
constexpr std::string_view kLinkStart = "</td><td><a href=\"";
constexpr std::string_view kLinkEnd = "\">";
constexpr std::string_view kNameEnd = "</a></td>";
constexpr std::string_view kSizeStart = "<td>";
constexpr std::string_view kSizeEnd = "</td>";
constexpr std::string_view kRowEnd = "</tr>";
constexpr std::string_view kPageEnd = "</table></body></html>";

} // namespace

std::expected<void, std::string> append_index_link(std::string& out, std::string_view relative_path, bool show_hidden,
                                                   LinkTo target) {
    if (!text::is_valid_utf8(relative_path))
        return fail(kInvalidUnicode);
    const std::size_t start = out.size();
    append_encoded_components(out, relative_path);
    if (out.size() == start || target == LinkTo::Directory)
        out.push_back('/');
    append_hidden_query(out, show_hidden);
    return {};
}

std::expected<std::string, std::string> index_link(std::string_view relative_path, bool show_hidden, LinkTo target) {
    std::string out;
    if (auto appended = append_index_link(out, relative_path, show_hidden, target); !appended)
        return std::unexpected(std::move(appended.error()));
    return out;
}

std::string format_size(std::uint64_t n) {
    std::string out;
    append_size(out, n);
    return out;
}

std::expected<std::string, IndexError> render_directory_index(const std::string& directory, bool show_hidden) {
    auto root = os::working_directory();
    if (!root)
        return fail_os(root.error());
    if (!text::is_valid_utf8(**root))
        return fail(kInvalidUnicode);
    auto relative = relative_to_root(**root, directory);
    if (!relative)
        return std::unexpected(std::move(relative.error()));
    if (!text::is_valid_utf8(*relative))
        return fail(kInvalidUnicode);

    std::string title;
    title.reserve(kTitlePrefix.size() + relative->size() + 16);
    title.append(kTitlePrefix);
    html::append_escaped(title, *relative);

    std::string parent_link;
    if (!relative->empty()) {
        std::size_t slash = relative->rfind('/');
        std::string_view parent = std::string_view(*relative).substr(0, slash == std::string::npos ? 0 : slash);
        if (auto link = append_index_link(parent_link, parent, show_hidden, LinkTo::Directory); !link)
            return std::unexpected(std::move(link.error()));
    }

    std::string names;
    names.reserve(4096);
    auto listed = list_entries(directory, names);
    if (!listed)
        return std::unexpected(std::move(listed.error()));
    std::vector<Entry>& entries = *listed;
    auto name_of = [&names](const Entry& e) { return std::string_view(names).substr(e.name_offset, e.name_size); };
    // Names in one directory are unique, so there is no order among equals to keep.
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return name_of(a) < name_of(b); });

    // Every link of this page starts with the directory's own link.
    std::string base_link;
    append_encoded_components(base_link, *relative);
    const std::size_t query_size = show_hidden ? 0 : kHiddenQuery.size();

    // First the page's exact length, then the page written into one
    // allocation of that length: its peak memory is the page itself beside
    // the names, with no tree of nodes and no second copy.
    std::size_t page_size =
        kPageStart.size() + title.size() + kAfterTitle.size() + title.size() + kAfterHeading.size() + kPageEnd.size();
    if (!relative->empty())
        page_size += kParentStart.size() + parent_link.size() + kParentEnd.size();
    std::string size_text;
    for (const Entry& entry : entries) {
        if (entry.error != 0)
            return fail_os(entry.error);
        std::string_view name = name_of(entry);
        if (!text::is_valid_utf8(name))
            return fail(kInvalidUnicode);
        if (!show_hidden && name.starts_with('.'))
            continue;
        page_size += kRowStart.size() + kIcon.size() + kLinkStart.size() + base_link.size() + 1 +
                     url::url_encoded_size(name) + (entry.is_directory ? 1 : 0) + query_size + kLinkEnd.size() +
                     html::escaped_size(name) + kNameEnd.size() + kRowEnd.size();
        if (!entry.is_directory) {
            size_text.clear();
            append_size(size_text, entry.size);
            page_size += kSizeStart.size() + size_text.size() + kSizeEnd.size();
        }
    }

    std::string page;
    page.reserve(page_size);
    page.append(kPageStart).append(title).append(kAfterTitle).append(title).append(kAfterHeading);
    if (!relative->empty())
        page.append(kParentStart).append(parent_link).append(kParentEnd);
    for (const Entry& entry : entries) {
        std::string_view name = name_of(entry);
        if (!show_hidden && name.starts_with('.'))
            continue;
        page.append(kRowStart).append(entry.is_directory ? kDirectoryIcon : kFileIcon).append(kLinkStart);
        page.append(base_link).push_back('/');
        url::url_encode_append(page, name);
        if (entry.is_directory)
            page.push_back('/');
        append_hidden_query(page, show_hidden);
        page.append(kLinkEnd);
        html::append_escaped(page, name);
        page.append(kNameEnd);
        if (!entry.is_directory) {
            page.append(kSizeStart);
            append_size(page, entry.size);
            page.append(kSizeEnd);
        }
        page.append(kRowEnd);
    }
    page.append(kPageEnd);
    return page;
}

} // namespace brenvale::handler
