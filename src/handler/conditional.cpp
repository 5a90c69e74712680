/*
 * Turns a stat result into validators and decides from them whether a conditional request goes
 * ahead. Reads compare the request headers with the validators alone; writes work on a
 * FileVersion, which also records whether the file exists and which inode it is. If-Match and
 * If-None-Match go through one list parser, told apart by its weak flag. For a write, the lock on
 * the name has to be taken before current_version is called and kept until the file is changed, or
 * the version checked may be stale.
 */
#include "handler/conditional.hpp"

#include "http/date.hpp"
#include "os/path.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <functional>

namespace brenvale::handler {
namespace {

bool is_ows(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_ows(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back()))
        s.remove_suffix(1);
    return s;
}

// The opaque part of an entity tag: the text from its first quote through the
// last, without "W/".
std::string_view opaque(std::string_view etag) {
    if (etag.starts_with("W/"))
        etag.remove_prefix(2);
    return etag;
}

// RFC 9110 8.8.3: etagc is "!", %x23-7E and obs-text; no quote, no control.
bool is_etagc(char c) {
    // char may be signed: without the cast an obs-text byte such as 0xe9 would be negative and
    // fail the range test.
    const auto u = static_cast<unsigned char>(c);
    return u == 0x21 || (u >= 0x23 && u != 0x7f);
}

// A missing header and a date that does not parse both give nullopt, so callers skip the check in
// either case.
std::optional<std::int64_t> header_date(const http::HeaderMap& headers, std::string_view name) {
    const std::string* value = headers.find(name);
    if (!value)
        return std::nullopt;
    return http::parse_http_date(*value);
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

Validators Validators::of(const struct stat& st) {
    Validators v;
    v.size = static_cast<std::uint64_t>(st.st_size);
    // Unsigned arithmetic: a time before 1970 or past 2262 wraps instead of
    // overflowing, and still gives one number per time.
    v.mtime_ns =
        static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    v.mtime_seconds = st.st_mtim.tv_sec;
    return v;
}

EntityTag Validators::etag() const {
    EntityTag tag;
    char* p = tag.bytes_.data();
    char* const end = p + tag.bytes_.size();
    *p++ = '"';
    // The result needs no error check: a 64-bit number has at most 16 hex digits, so the text
    // takes at most 35 of the 40 bytes.
    p = std::to_chars(p, end, size, 16).ptr;
    *p++ = '-';
    p = std::to_chars(p, end, mtime_ns, 16).ptr;
    *p++ = '"';
    tag.size_ = static_cast<std::size_t>(p - tag.bytes_.data());
    return tag;
}

ValidatorText ValidatorText::of(const Validators& validators) {
    return ValidatorText{validators.etag(), http::format_http_date(validators.mtime_seconds)};
}

void set_validators(http::Request& request, const Validators& validators) {
    set_validators(request, ValidatorText::of(validators));
}

void set_validators(http::Request& request, const ValidatorText& text) {
    request.set_header("ETag", text.etag.view());
    request.set_header("Last-Modified", std::string_view(text.last_modified.data(), text.last_modified.size()));
}

bool etag_list_matches(std::string_view field, std::string_view etag, bool weak) {
    field = trim_ows(field);
    // Only a lone star counts; in a list such as *, "a" it reaches the quote test below and ends
    // the search.
    if (field == "*")
        return true;
    const bool etag_weak = etag.starts_with("W/");
    while (!field.empty()) {
        // Empty elements (", ,") are allowed by the list rule (RFC 9110 5.6.1).
        if (field.front() == ',' || is_ows(field.front())) {
            field.remove_prefix(1);
            continue;
        }
        bool tag_weak = false;
        if (field.starts_with("W/")) {
            tag_weak = true;
            field.remove_prefix(2);
        }
        if (field.empty() || field.front() != '"')
            return false;
        // Scans from behind the opening quote. A comma is an etagc, so "a,b" is one tag and not
        // two elements.
        std::size_t close = 1;
        while (close < field.size() && is_etagc(field[close]))
            ++close;
        if (close == field.size() || field[close] != '"')
            return false;
        const std::string_view tag = field.substr(0, close + 1);
        field.remove_prefix(close + 1);
        const bool equal = tag == opaque(etag);
        if (equal && (weak || (!tag_weak && !etag_weak)))
            return true;
        field = trim_ows(field);
        // Reached only when the tag did not match: "b" "a" stops here, before the second tag is
        // read.
        if (!field.empty() && field.front() != ',')
            return false;
    }
    return false;
}

ReadOutcome evaluate_read_preconditions(const http::HeaderMap& headers, const Validators& file) {
    // The tag is formatted only for a request that compares one.
    EntityTag tag;
    if (const std::string* if_match = headers.find("If-Match")) {
        tag = file.etag();
        if (!etag_list_matches(*if_match, tag.view(), false))
            return ReadOutcome::PreconditionFailed;
    } else if (auto date = header_date(headers, "If-Unmodified-Since")) {
        // Whole seconds on both sides, since an HTTP date has no fraction: a file changed at 37.9
        // s passes a date of 37 s.
        if (file.mtime_seconds > *date)
            return ReadOutcome::PreconditionFailed;
    }
    if (const std::string* if_none_match = headers.find("If-None-Match")) {
        // Empty means If-Match did not format it; a formatted tag has at least its quotes and
        // dash.
        if (tag.view().empty())
            tag = file.etag();
        if (etag_list_matches(*if_none_match, tag.view(), true))
            return ReadOutcome::NotModified;
    } else if (auto date = header_date(headers, "If-Modified-Since")) {
        if (file.mtime_seconds <= *date)
            return ReadOutcome::NotModified;
    }
    return ReadOutcome::Proceed;
}

bool if_range_allows(const http::HeaderMap& headers, const Validators& file) {
    const std::string* value = headers.find("If-Range");
    if (!value)
        return true;
    const std::string_view v = trim_ows(*value);
    if (v.starts_with('"'))
        return v == file.etag().view(); // strong comparison of one tag
    if (v.starts_with("W/"))
        return false; // a weak tag never matches strongly
    auto date = http::parse_http_date(v);
    // Equality, not order: a date one second later than the file's is refused too.
    return date && *date == file.mtime_seconds;
}

FileVersion FileVersion::of(const struct stat& st) {
    FileVersion v;
    v.exists = true;
    v.regular = S_ISREG(st.st_mode);
    v.dev = st.st_dev;
    v.ino = st.st_ino;
    v.ctime = st.st_ctim;
    if (v.regular)
        v.validators = Validators::of(st);
    return v;
}

bool same_version(const FileVersion& a, const FileVersion& b) {
    if (a.exists != b.exists)
        return false;
    if (!a.exists)
        return true;
    // ctime moves even when mtime is set back by hand. It also moves on a chmod, so a mere mode
    // change counts as another version.
    return a.regular == b.regular && a.dev == b.dev && a.ino == b.ino && same_time(a.ctime, b.ctime) &&
           a.validators.size == b.validators.size && a.validators.mtime_ns == b.validators.mtime_ns;
}

bool has_write_preconditions(const http::HeaderMap& headers) {
    return headers.contains("If-Match") || headers.contains("If-None-Match") || headers.contains("If-Unmodified-Since");
}

bool write_preconditions_hold(const http::HeaderMap& headers, const FileVersion& current, const FileVersion* earlier) {
    if (const std::string* if_match = headers.find("If-Match")) {
        if (!current.exists)
            return false;
        // A star asks only that something exists, so it skips the regular-file test and the
        // comparison with earlier, and a directory passes.
        if (trim_ows(*if_match) != "*") {
            if (!current.regular || !etag_list_matches(*if_match, current.validators.etag().view(), false))
                return false;
            if (earlier && !same_version(*earlier, current))
                return false;
        }
    } else if (auto date = header_date(headers, "If-Unmodified-Since")) {
        // RFC 9110 13.1.4: ignored where there is no modification date.
        if (current.regular && current.validators.mtime_seconds > *date)
            return false;
    }
    if (const std::string* if_none_match = headers.find("If-None-Match")) {
        // Returning at once is right only as long as this is the last precondition evaluated.
        if (trim_ows(*if_none_match) == "*")
            return !current.exists;
        if (current.regular && etag_list_matches(*if_none_match, current.validators.etag().view(), true))
            return false;
    }
    return true;
}

std::expected<FileVersion, int> current_version(int dir_fd, const std::string& name, bool follow) {
    auto path = os::c_path(name);
    if (!path)
        return std::unexpected(path.error());
    struct stat st;
    if (::fstatat(dir_fd, *path, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        // With follow, a dangling link gives ENOENT and counts as absent; without it the link
        // itself is found, present but not regular.
        if (errno == ENOENT || errno == ENOTDIR)
            return FileVersion{};
        return std::unexpected(errno);
    }
    return FileVersion::of(st);
}

// Blocks until the mutex is free and returns the lock that owns it. A thread that holds one name
// must not take another: the two may share a mutex, and std::mutex cannot be locked twice by one
// thread.
std::unique_lock<std::mutex> NameLocks::hold(std::string_view name) {
    return std::unique_lock(stripes_[std::hash<std::string_view>{}(name) % kStripes]);
}

} // namespace brenvale::handler
