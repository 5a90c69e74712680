// Validators and conditional requests (RFC 9110 8.8, 13).
//
// A regular file's validators are its "Last-Modified" (the modification time
// as an HTTP date) and a strong "ETag" made from its size and its
// modification time in nanoseconds, nothing else: copies of a tree that keep
// the times (cp -p, rsync -t, an image layer) give the same tags on every
// machine, whatever their inode and device numbers. Both come from the stat
// the file handler already made; formatting them allocates nothing.
//
// Reads (GET, HEAD) evaluate the preconditions in the order of RFC 9110
// 13.2.2; writes (POST, DELETE) honour If-Match, If-None-Match and
// If-Unmodified-Since. A date that does not parse is ignored (13.1.3, 13.1.4);
// a malformed entity-tag list matches only through the tags before the fault.
//
// NameLocks serialises the check and the replace (or removal) of one name
// within the process, so that two conditional writes to it cannot both pass
// a check made against the same old file.
#pragma once

#include "http/date.hpp"
#include "http/header_map.hpp"
#include "http/request.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace brenvale::handler {

// An entity tag's text, quotes included, in a fixed buffer.
class EntityTag {
public:
    [[nodiscard]] std::string_view view() const { return {bytes_.data(), size_}; }

private:
    friend struct Validators;
    std::array<char, 40> bytes_{}; // '"', 16 hex digits, '-', 16 hex digits, '"'
    std::size_t size_ = 0;
};

// The validators of one version of a regular file.
struct Validators {
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;     // the modification time in nanoseconds since 1970 (two's complement before)
    std::int64_t mtime_seconds = 0; // the same, whole seconds, rounded down

    [[nodiscard]] static Validators of(const struct stat& st);
    // "\"{size}-{mtime_ns}\"", both in lower-case hexadecimal without leading
    // zeros: "\"1f4-17c3a5e1b2d40f00\"".
    [[nodiscard]] EntityTag etag() const;
};

// The validators as header values, formatted once for every answer that
// names the same version.
struct ValidatorText {
    EntityTag etag;
    std::array<char, http::kHttpDateLength> last_modified{};

    [[nodiscard]] static ValidatorText of(const Validators& validators);
};

// Sets "ETag" and "Last-Modified" from `validators`.
void set_validators(http::Request& request, const Validators& validators);
void set_validators(http::Request& request, const ValidatorText& text);

// What a GET or HEAD of an existing regular file turns into.
enum class ReadOutcome { Proceed, NotModified, PreconditionFailed };

// RFC 9110 13.2.2 steps 1 to 4: If-Match (strong comparison, "*" matches)
// failing is PreconditionFailed; without If-Match, If-Unmodified-Since
// earlier than the file's time is PreconditionFailed; If-None-Match (weak
// comparison, "*" matches) matching is NotModified; without If-None-Match,
// If-Modified-Since at or after the file's time is NotModified.
[[nodiscard]] ReadOutcome evaluate_read_preconditions(const http::HeaderMap& headers, const Validators& file);

// RFC 9110 13.1.5: whether a Range may apply. True without "If-Range"; with
// it, only for a strong entity tag equal to the file's or a date equal to
// its Last-Modified. Anything else (a weak tag, another tag or date, a value
// that parses as neither) sends the whole file.
[[nodiscard]] bool if_range_allows(const http::HeaderMap& headers, const Validators& file);

// True when the header value `field` (an If-Match or If-None-Match value: "*"
// or a comma-separated list of entity tags) names `etag`: "*" always; a tag
// of the list equal to it, by the strong comparison (neither is weak) or the
// weak one (RFC 9110 8.8.3.2). The list is read up to its first malformed
// element.
[[nodiscard]] bool etag_list_matches(std::string_view field, std::string_view etag, bool weak);

// The state of the file a write would replace or remove, as one stat found
// it: absent, or present with its identity and validators (a file that is
// not regular, a directory, has no validators).
struct FileVersion {
    bool exists = false;
    bool regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec ctime{};
    Validators validators;

    [[nodiscard]] static FileVersion of(const struct stat& st);
    friend bool same_version(const FileVersion& a, const FileVersion& b);
};

// True when the request carries a precondition that a write honours:
// If-Match, If-None-Match or If-Unmodified-Since.
[[nodiscard]] bool has_write_preconditions(const http::HeaderMap& headers);

// Whether a POST or DELETE may go ahead on `current`: If-Match holds for an
// existing regular file it names (by the strong comparison, or "*" for any
// existing file) and fails on a missing one; without If-Match,
// If-Unmodified-Since fails for an existing regular file modified after it;
// If-None-Match fails when it names the current file ("*": any existing
// file). `earlier`, when given, is the version an earlier check of the same
// request passed on: an If-Match that lists tags then also fails when the
// file is no longer that version, so that a replacement within the clock's
// granularity, with the same size and time, is not taken for the file the
// client saw.
[[nodiscard]] bool write_preconditions_hold(const http::HeaderMap& headers, const FileVersion& current,
                                            const FileVersion* earlier = nullptr);

// The version of the file `name` in the directory `dir_fd` now (fstatat; a
// last symbolic link followed only with `follow`), or the errno of a stat that
// failed otherwise than with ENOENT or ENOTDIR (a missing file).
[[nodiscard]] std::expected<FileVersion, int> current_version(int dir_fd, const std::string& name, bool follow);

// A fixed set of mutexes, one picked by the hash of a name. Held by a write
// from its last precondition check through its rename or unlink: writes to
// one name in this process take turns there (and, rarely, writes to two
// names that share a mutex).
class NameLocks {
public:
    [[nodiscard]] std::unique_lock<std::mutex> hold(std::string_view name);

private:
    static constexpr std::size_t kStripes = 64;
    std::array<std::mutex, kStripes> stripes_;
};

} // namespace brenvale::handler
