#include "handler/indexing.hpp"

#include "html/document.hpp"
#include "html/escape.hpp"
#include "html/node.hpp"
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

void append_hidden_query(std::string& out, bool show_hidden) {
    if (!show_hidden)
        out.append("?hidden=false");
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

// Offsets into the text buffer of one row's link, escaped name and size.
struct RowText {
    std::size_t href_offset, href_size;
    std::size_t name_offset, name_size;
    std::size_t size_offset, size_size;
    bool is_directory;
};

constexpr std::string_view kTitlePrefix = "Index of /";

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

    // First all row texts into one buffer (offsets, as it may still grow),
    // then the tree referencing them: no string per cell.
    std::string texts;
    texts.reserve(names.size() * 2 + entries.size() * (base_link.size() + 32));
    std::vector<RowText> rows;
    rows.reserve(entries.size());
    for (const Entry& entry : entries) {
        if (entry.error != 0)
            return fail_os(entry.error);
        std::string_view name = name_of(entry);
        if (!text::is_valid_utf8(name))
            return fail(kInvalidUnicode);
        if (!show_hidden && name.starts_with('.'))
            continue;
        RowText row{};
        row.is_directory = entry.is_directory;
        row.href_offset = texts.size();
        texts.append(base_link);
        texts.push_back('/');
        url::url_encode_append(texts, name);
        if (entry.is_directory)
            texts.push_back('/');
        append_hidden_query(texts, show_hidden);
        row.href_size = texts.size() - row.href_offset;
        row.name_offset = texts.size();
        html::append_escaped(texts, name);
        row.name_size = texts.size() - row.name_offset;
        row.size_offset = texts.size();
        if (!entry.is_directory)
            append_size(texts, entry.size);
        row.size_size = texts.size() - row.size_offset;
        rows.push_back(row);
    }
    auto text_at = [&texts](std::size_t offset, std::size_t size) {
        return html::HtmlText::borrowed(std::string_view(texts).substr(offset, size));
    };

    html::HtmlDocument document;
    document.head().append_child(html::HtmlNode("title", html::HtmlText::borrowed(title)));
    document.body().append_child(html::HtmlNode("h1", html::HtmlText::borrowed(title)));
    document.head().append_child(
        html::HtmlNode("style", "body{text-align:left;}td{padding-right:1em;}td:first-child{padding-right:0.2em;}"));

    html::HtmlNode table("table");
    table.reserve_children(rows.size() + 2);
    {
        html::HtmlNode header("tr");
        header.reserve_children(3);
        header.append_child(html::HtmlNode("th"));
        header.append_child(html::HtmlNode("th", "Name"));
        header.append_child(html::HtmlNode("th", "Size"));
        table.append_child(std::move(header));
    }
    if (!relative->empty()) {
        html::HtmlNode link("a", "..");
        link.set_attribute("href", html::HtmlText::borrowed(parent_link));
        html::HtmlNode link_cell("td");
        link_cell.append_child(std::move(link));
        html::HtmlNode parent("tr");
        parent.reserve_children(2);
        parent.append_child(html::HtmlNode("td", "&larr; "));
        parent.append_child(std::move(link_cell));
        table.append_child(std::move(parent));
    }
    for (const RowText& row : rows) {
        html::HtmlNode link("a", text_at(row.name_offset, row.name_size));
        link.set_attribute("href", text_at(row.href_offset, row.href_size));
        html::HtmlNode link_cell("td");
        link_cell.append_child(std::move(link));
        html::HtmlNode tr("tr");
        tr.reserve_children(row.is_directory ? 2 : 3);
        tr.append_child(row.is_directory ? html::HtmlNode("td", "&#128447;") : html::HtmlNode("td", "&#128456;"));
        tr.append_child(std::move(link_cell));
        if (!row.is_directory)
            tr.append_child(html::HtmlNode("td", text_at(row.size_offset, row.size_size)));
        table.append_child(std::move(tr));
    }
    document.body().append_child(std::move(table));
    return document.render();
}

} // namespace brenvale::handler
