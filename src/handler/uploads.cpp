#include "handler/uploads.hpp"

#include "log/logger.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/path.hpp"
#include "handler/detail/error_answer.hpp"
#include "handler/open_file_cache.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvale::handler {
namespace {

// The process's file-creation mask, read once while the program starts on one
// thread (umask can only be read by setting it).
const mode_t kUmask = [] {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}();

std::atomic<bool> refuse_unnamed_files{false};

// Temporary upload names: ".{base}.upload-{six}" or ".upload-{six}".
constexpr std::string_view kTempMark = ".upload-";
constexpr std::size_t kTempRandomChars = 6;
constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Tries before a create or link that keeps meeting taken names gives up.
constexpr int kTempNameTries = 100;

bool is_temp_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A temporary name for a file named `base`, in `dir` (ending in "/"). The
// exclusive create or link that uses it finds out whether it is free; the
// random part only makes a clash unlikely, also with other processes.
std::string temp_name(std::string_view dir, std::string_view base) {
    static std::atomic<std::uint64_t> counter{
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40)};
    // SplitMix64 of a counter: distinct inputs give well-spread outputs.
    std::uint64_t x = counter.fetch_add(0x9E3779B97F4A7C15, std::memory_order_relaxed);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
    x ^= x >> 31;
    std::string out;
    out.reserve(dir.size() + base.size() + 1 + kTempMark.size() + kTempRandomChars);
    out.append(dir);
    // Without the base when the name would pass the longest file name the
    // system takes.
    if (1 + base.size() + kTempMark.size() + kTempRandomChars <= NAME_MAX)
        out.append(".").append(base);
    out.append(kTempMark);
    for (std::size_t i = 0; i < kTempRandomChars; ++i, x /= kTempAlphabet.size())
        out.push_back(kTempAlphabet[x % kTempAlphabet.size()]);
    return out;
}

// The file an upload's body goes to until it replaces the target. An unnamed
// file (O_TMPFILE) has no name until commit links it to a temporary one; a
// named temporary file has one from the start. The destructor removes a
// temporary name that commit did not rename onto the target; an unnamed file
// vanishes with its descriptor.
class UploadFile {
public:
    // For the target `target`, whose directory part ends at its last "/".
    explicit UploadFile(const std::string& target) {
        const std::string::size_type slash = target.rfind('/');
        dir_ = target.substr(0, slash + 1);
        base_ = target.substr(slash + 1);
    }
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;
    ~UploadFile() {
        if (!temp_.empty())
            ::unlink(temp_.c_str());
    }

    // Creates the file in the target's directory, with the permission bits
    // `mode` (the umask applied). Fails with the errno of the create.
    [[nodiscard]] std::expected<void, int> create(mode_t mode) {
        if (!refuse_unnamed_files.load(std::memory_order_relaxed)) {
            int fd = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
            if (fd >= 0) {
                fd_.reset(fd);
                return {};
            }
            // Refused by the file system or the kernel: EOPNOTSUPP, or
            // EISDIR and EINVAL where O_TMPFILE is not known at all.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                return std::unexpected(errno);
        }
        for (int tries = 0; tries < kTempNameTries; ++tries) {
            std::string name = temp_name(dir_, base_);
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
            if (fd >= 0) {
                fd_.reset(fd);
                temp_ = std::move(name);
                return {};
            }
            if (errno != EEXIST)
                return std::unexpected(errno);
        }
        return std::unexpected(EEXIST);
    }

    [[nodiscard]] int fd() const { return fd_.get(); }

    // Closes the file and renames it onto `target`, which is replaced
    // atomically. An unnamed file is first linked to a temporary name in the
    // same directory. Fails with the errno of the step that failed; the
    // target is then unchanged.
    [[nodiscard]] std::expected<void, int> commit(const std::string& target) {
        if (temp_.empty())
            if (auto linked = link_unnamed(); !linked)
                return linked;
        if (auto closed = fd_.close(); !closed)
            return closed;
        if (::rename(temp_.c_str(), target.c_str()) != 0)
            return std::unexpected(errno);
        temp_.clear();
        return {};
    }

private:
    // Gives the unnamed file a free temporary name. Linking a descriptor
    // directly (AT_EMPTY_PATH) is allowed to the process that opened it from
    // Linux 6.10 on, and before that only with CAP_DAC_READ_SEARCH; elsewhere
    // the link goes through the descriptor's entry in /proc.
    std::expected<void, int> link_unnamed() {
        char proc_name[32];
        std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd_.get());
        for (int tries = 0; tries < kTempNameTries; ++tries) {
            std::string name = temp_name(dir_, base_);
            int error = 0;
            if (::linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) != 0) {
                error = errno;
                if (error == ENOENT || error == EPERM)
                    error = ::linkat(AT_FDCWD, proc_name, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
            }
            if (error == 0) {
                temp_ = std::move(name);
                return {};
            }
            if (error != EEXIST)
                return std::unexpected(error);
        }
        return std::unexpected(EEXIST);
    }

    os::UniqueFd fd_;
    std::string dir_;  // the target's directory, ending in "/"
    std::string base_; // the target's file name
    std::string temp_; // the temporary name while there is one to remove
};

// Reports a target that cannot be opened for writing, as opening it would.
std::expected<void, std::string> refuse(http::Request& request, const std::string& name, int error) {
    log::print_stdout("Error opening " + name + ": " + os::os_error_text(error) + "\n");
    return detail::answer_error_page(request, detail::status_for_errno(error, request.path));
}

// Where the new content goes: the target itself, or for a symbolic link the
// file it points to (the link stays).
std::string resolve_target(const std::string& name) {
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(name.c_str(), nullptr)) {
            std::string resolved = real;
            std::free(real);
            return resolved;
        }
    }
    return name;
}

// The status a write is answered with instead of going ahead: 412 when its
// preconditions fail on the file `name` as it is now, or the status of a stat
// that failed (status_for_errno); 0 when they hold. `seen` gets the version
// found; `earlier`, when given, is the one an earlier check passed on. With
// `absent_ignored`, a missing file passes (a DELETE of it is a 404 anyway).
std::uint16_t failed_precondition(const http::Request& request, const std::string& name, const FileVersion* earlier,
                                  FileVersion& seen, bool absent_ignored = false) {
    auto current = current_version(name);
    if (!current)
        return detail::status_for_errno(current.error(), request.path);
    seen = *current;
    if (absent_ignored && !seen.exists)
        return 0;
    return write_preconditions_hold(request.headers, seen, earlier) ? 0 : 412;
}

// Renames the upload onto `target` while holding the lock of `name`, after a
// last check that the preconditions still hold for the version an earlier
// check saw (`earlier`; null for a request without preconditions). Returns 0
// once renamed, the status to answer instead, or the errno of a failed commit.
std::expected<std::uint16_t, int> commit_unless_changed(const http::Request& request, NameLocks& names,
                                                        const std::string& name, const std::string& target,
                                                        UploadFile& file, const FileVersion* earlier) {
    auto held = names.hold(name);
    if (earlier) {
        FileVersion now;
        if (std::uint16_t refused = failed_precondition(request, name, earlier, now); refused != 0)
            return refused;
    }
    if (auto committed = file.commit(target); !committed)
        return std::unexpected(committed.error());
    return 0;
}

} // namespace

std::expected<void, std::string> receive_upload(http::Request& request, OpenFileCache& files, NameLocks& names) {
    auto mapped = request.local_path();
    if (!mapped)
        return std::unexpected(std::move(mapped.error()));
    const std::string& name = *mapped;
    // A file being uploaded is not there for any client.
    if (names_upload_temp_file(name))
        return detail::answer_error_page(request, 404);
    auto path = os::c_path(name);
    if (!path)
        return refuse(request, name, path.error());

    // Decide as opening the target for writing would: an existing target must
    // be writable (a read-only file is a permission denial, a directory is
    // refused); a missing one is created in its directory below.
    mode_t mode = 0666 & ~kUmask;
    if (os::UniqueFd probe(::open(*path, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)); probe.valid()) {
        struct stat st;
        if (::fstat(probe.get(), &st) == 0)
            mode = st.st_mode & 07777;
        bool regular = S_ISREG(st.st_mode);
        probe.reset();
        if (!regular)
            return refuse(request, name, EISDIR);
    } else if (errno != ENOENT) {
        return refuse(request, name, errno);
    }
    // Checked before the body is wanted: a refused write reads none of it.
    const bool conditional = has_write_preconditions(request.headers);
    FileVersion seen;
    if (conditional)
        if (std::uint16_t refused = failed_precondition(request, name, nullptr, seen); refused != 0)
            return detail::answer_error_page(request, refused);

    const std::string target = resolve_target(name);
    UploadFile file(target);
    if (auto created = file.create(mode); !created)
        return refuse(request, name, created.error());
    // The create applied the umask; bits it took away, and any beyond 0777,
    // are set again.
    if ((mode & (kUmask | ~mode_t{0777})) != 0 && ::fchmod(file.fd(), mode) != 0)
        return std::unexpected(os::os_error_text(errno));
    // Only now is the body wanted: a client that waits for the invitation
    // (RFC 9110 10.1.1) has not sent it to a refused request above.
    if (auto invited = request.send_continue(); !invited)
        return std::unexpected(std::move(invited.error()));
    // A body that fails to arrive whole (an early end, a malformed chunk)
    // leaves the connection mid-body; reading it marks it to close.
    if (auto copied = request.read_body_to_file(file.fd()); !copied)
        return std::unexpected(std::move(copied.error()));
    auto committed = commit_unless_changed(request, names, name, target, file, conditional ? &seen : nullptr);
    if (!committed)
        return std::unexpected(os::os_error_text(committed.error()));
    if (*committed != 0)
        return detail::answer_error_page(request, *committed);
    files.forget(name);
    if (target != name)
        files.forget(target);
    request.status = 200;
    return request.send_head();
}

bool is_upload_temp_name(std::string_view name) {
    constexpr std::size_t kTail = kTempMark.size() + kTempRandomChars; // ".upload-" and six
    // ".upload-{six}" alone, or "." and a non-empty base before it.
    if (name.size() != kTail && name.size() < kTail + 2)
        return false;
    if (name.front() != '.')
        return false;
    const std::string_view tail = name.substr(name.size() - kTail);
    if (!tail.starts_with(kTempMark))
        return false;
    for (char c : tail.substr(kTempMark.size()))
        if (!is_temp_char(c))
            return false;
    return true;
}

bool names_upload_temp_file(std::string_view path) {
    if (path.ends_with('/'))
        path.remove_suffix(1);
    const std::string_view::size_type slash = path.rfind('/');
    return is_upload_temp_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void refuse_unnamed_upload_files_for_testing(bool refuse) {
    refuse_unnamed_files.store(refuse, std::memory_order_relaxed);
}

std::expected<void, std::string> delete_file(http::Request& request, OpenFileCache& files, NameLocks& names) {
    auto mapped = request.local_path();
    if (!mapped)
        return std::unexpected(std::move(mapped.error()));
    int error = 0;
    std::uint16_t refused = 0;
    if (names_upload_temp_file(*mapped))
        error = ENOENT;
    else if (auto path = os::c_path(*mapped); !path)
        error = path.error();
    else {
        // The check and the unlink under the name's lock, as an upload's
        // check and rename.
        auto held = names.hold(*mapped);
        FileVersion seen;
        if (has_write_preconditions(request.headers))
            refused = failed_precondition(request, *mapped, nullptr, seen, true);
        if (refused == 0 && ::unlink(*path) != 0)
            error = errno;
    }
    if (refused != 0)
        return detail::answer_error_page(request, refused);
    if (error != 0)
        return detail::answer_error_page(request, detail::status_for_errno(error, request.path));
    // Release a kept descriptor at once, so the removed file's space is freed.
    files.forget(*mapped);
    request.status = 200;
    return request.send_head();
}

} // namespace brenvale::handler
