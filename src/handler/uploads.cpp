#include "handler/uploads.hpp"

#include "log/logger.hpp"
#include "os/beneath.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/path.hpp"
#include "os/working_directory.hpp"
#include "handler/detail/error_answer.hpp"
#include "handler/open_file_cache.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <optional>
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
// Shown for a path whose resolution leaves the root through a symbolic link.
constexpr std::string_view kOutsideRoot = "Path leads outside the root directory";

bool is_temp_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A temporary name for a file named `base`, in the same directory. The
// exclusive create or link that uses it finds out whether it is free; the
// random part only makes a clash unlikely, also with other processes.
std::string temp_name(std::string_view base) {
    static std::atomic<std::uint64_t> counter{
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40)};
    // SplitMix64 of a counter: distinct inputs give well-spread outputs.
    std::uint64_t x = counter.fetch_add(0x9E3779B97F4A7C15, std::memory_order_relaxed);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
    x ^= x >> 31;
    std::string out;
    out.reserve(base.size() + 1 + kTempMark.size() + kTempRandomChars);
    // Without the base when the name would pass the longest file name the
    // system takes.
    if (1 + base.size() + kTempMark.size() + kTempRandomChars <= NAME_MAX)
        out.append(".").append(base);
    out.append(kTempMark);
    for (std::size_t i = 0; i < kTempRandomChars; ++i, x /= kTempAlphabet.size())
        out.push_back(kTempAlphabet[x % kTempAlphabet.size()]);
    return out;
}

// The file an upload's body goes to until it replaces the target, in the
// target's directory `dir_fd`. An unnamed file (O_TMPFILE) has no name until
// commit links it to a temporary one; a named temporary file has one from the
// start. The destructor removes a temporary name that commit did not rename
// onto the target; an unnamed file vanishes with its descriptor.
class UploadFile {
public:
    // For the file named `base` in the directory `dir_fd`, which outlives
    // this object.
    UploadFile(int dir_fd, std::string_view base) : dir_fd_(dir_fd), base_(base) {}
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;
    ~UploadFile() {
        if (!temp_.empty())
            ::unlinkat(dir_fd_, temp_.c_str(), 0);
    }

    // Creates the file in the target's directory, with the permission bits
    // `mode` (the umask applied). Fails with the errno of the create.
    [[nodiscard]] std::expected<void, int> create(mode_t mode) {
        if (!refuse_unnamed_files.load(std::memory_order_relaxed)) {
            int fd = ::openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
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
            std::string name = temp_name(base_);
            int fd =
                ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, mode);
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

    // Makes the upload durable under the target's name: the data is flushed
    // before the file gets any name, the file is renamed onto the target
    // (replaced atomically), and the directory is flushed after the rename,
    // so that once this succeeds a power cut leaves either the whole new
    // content or, had it come earlier, the whole previous one. An unnamed
    // file is first linked to a temporary name in the same directory. Fails
    // with the errno of the step that failed; before the rename the target is
    // unchanged, after it (the directory flush failed) it holds the new
    // content, which may not survive a power cut.
    //
    // In three steps, so that a caller can hold a lock around the rename
    // alone: ready_to_rename (flush, name, close), rename_onto_target, then
    // flush_directory.
    [[nodiscard]] std::expected<void, int> ready_to_rename() {
        if (::fsync(fd_.get()) != 0)
            return std::unexpected(errno);
        if (temp_.empty())
            if (auto linked = link_unnamed(); !linked)
                return linked;
        return fd_.close();
    }
    [[nodiscard]] std::expected<void, int> rename_onto_target() {
        if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, base_.c_str()) != 0)
            return std::unexpected(errno);
        temp_.clear();
        return {};
    }
    [[nodiscard]] std::expected<void, int> flush_directory() {
        if (::fsync(dir_fd_) != 0)
            return std::unexpected(errno);
        return {};
    }
    // Removes the temporary file now, before the refusal is answered, so
    // that a client that has the answer finds nothing of the upload left.
    void discard() {
        if (!temp_.empty())
            ::unlinkat(dir_fd_, temp_.c_str(), 0);
        temp_.clear();
        fd_.reset();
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
            std::string name = temp_name(base_);
            int error = 0;
            if (::linkat(fd_.get(), "", dir_fd_, name.c_str(), AT_EMPTY_PATH) != 0) {
                error = errno;
                if (error == ENOENT || error == EPERM)
                    error = ::linkat(AT_FDCWD, proc_name, dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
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

    int dir_fd_;
    std::string base_; // the target's file name in dir_fd_
    os::UniqueFd fd_;
    std::string temp_; // the temporary name while there is one to remove
};

// A path that resolves outside the root (through a symbolic link) is refused
// as a permission denial would be.
std::uint16_t status_for(int error, std::string_view what) {
    return error == EXDEV ? 403 : detail::status_for_errno(error, what);
}

std::string error_text(int error) {
    return error == EXDEV ? std::string(kOutsideRoot) : os::os_error_text(error);
}

// Reports a target that cannot be opened for writing, as opening it would.
std::expected<void, std::string> refuse(http::Request& request, const std::string& name, int error) {
    log::print_stdout("Error opening " + name + ": " + error_text(error) + "\n");
    return detail::answer_error_page(request, status_for(error, request.path));
}

// The directory that holds the file-system path `mapped` (under the root),
// opened beneath the root, and the name inside it; with `follow_last` a last
// component that is a symbolic link is followed to the file it names. EXDEV
// when a link leads outside the root.
std::expected<os::ParentBeneath, int> locate(const std::string& mapped, bool follow_last) {
    auto root = os::working_directory();
    if (!root)
        return std::unexpected(root.error());
    if (auto checked = os::c_path(mapped); !checked)
        return std::unexpected(checked.error());
    std::string_view relative(mapped);
    if (!relative.starts_with(**root))
        return std::unexpected(EXDEV);
    relative.remove_prefix((*root)->size());
    while (relative.starts_with('/'))
        relative.remove_prefix(1);
    return os::open_parent_beneath(os::Beneath{AT_FDCWD, **root}, relative, follow_last);
}

// The status a write is answered with instead of going ahead: 412 when its
// preconditions fail on the file `base` in `dir_fd` as it is now (a last
// symbolic link followed only with `follow`), or the status of a stat that
// failed (status_for_errno); 0 when they hold. `seen` gets the version found;
// `earlier`, when given, is the one an earlier check passed on. With
// `absent_ignored`, a missing file passes (a DELETE of it is a 404 anyway).
std::uint16_t failed_precondition(const http::Request& request, int dir_fd, const std::string& base, bool follow,
                                  const FileVersion* earlier, FileVersion& seen, bool absent_ignored = false) {
    auto current = current_version(dir_fd, base, follow);
    if (!current)
        return detail::status_for_errno(current.error(), request.path);
    seen = *current;
    if (absent_ignored && !seen.exists)
        return 0;
    return write_preconditions_hold(request.headers, seen, earlier) ? 0 : 412;
}

// Commits the upload, renaming it onto `base` in `dir_fd` while holding the
// lock of `name` (its path under the root), after a last check that the preconditions still hold for
// the version an earlier check saw (`earlier`; null for a request without
// preconditions). The flushes happen outside the lock. Returns 0 once
// committed, the status to answer instead, or the errno of a failed step.
std::expected<std::uint16_t, int> commit_unless_changed(const http::Request& request, NameLocks& names,
                                                        const std::string& name, int dir_fd, const std::string& base,
                                                        UploadFile& file, const FileVersion* earlier) {
    if (auto ready = file.ready_to_rename(); !ready)
        return std::unexpected(ready.error());
    {
        auto held = names.hold(name);
        if (earlier) {
            FileVersion now;
            if (std::uint16_t refused = failed_precondition(request, dir_fd, base, false, earlier, now); refused != 0)
                return refused;
        }
        if (auto renamed = file.rename_onto_target(); !renamed)
            return std::unexpected(renamed.error());
    }
    if (auto flushed = file.flush_directory(); !flushed)
        return std::unexpected(flushed.error());
    return 0;
}

// An upload's body on its way into the temporary file; at the body's end the
// file replaces the target, unless the write's preconditions no longer hold,
// and the upload is answered. Destroyed without finishing (a failed body), it
// removes the temporary file. It holds the target's directory, opened
// beneath the root, until then.
class UploadReceiver final : public http::BodyReceiver {
public:
    UploadReceiver(os::ParentBeneath where, std::string name, OpenFileCache& files, NameLocks& names,
                   std::optional<std::uint64_t> limit, std::optional<FileVersion> earlier)
        : where_(std::move(where)), file(where_.dir.get(), where_.name), name_(std::move(name)), files_(files),
          names_(names), limit_(limit), earlier_(earlier) {}
    int file_fd() const override { return file.fd(); }
    std::optional<std::uint64_t> body_limit() const override { return limit_; }
    std::expected<void, std::string> finish(http::Request& request) override {
        // Locked by the name the content goes to: the file a symbolic link names.
        auto committed = commit_unless_changed(request, names_, where_.path, where_.dir.get(), where_.name, file,
                                               earlier_ ? &*earlier_ : nullptr);
        // Forgotten before any answer, the failed ones too: a commit that
        // failed after its rename (the directory's flush) still changed the
        // file, and the next request must see what is there now.
        if (!committed || *committed == 0) {
            files_.forget(name_);
            // A link's target, as a request naming it would map it.
            if (auto target = http::map_under_root("/" + where_.path); target && *target != name_)
                files_.forget(*target);
        }
        if (!committed || *committed != 0)
            file.discard();
        if (!committed)
            return std::unexpected(os::os_error_text(committed.error()));
        if (*committed != 0)
            return detail::answer_error_page(request, *committed);
        request.status = 200;
        return request.send_head();
    }
    // A chunked body past the size limit is answered 413 (and closes the
    // connection); nothing is replaced.
    bool fail(http::Request& request, const std::string&) override {
        file.discard();
        if (!request.body_over_limit())
            return false;
        (void)detail::answer_error_page(request, 413);
        return true;
    }

private:
    os::ParentBeneath where_;

public:
    UploadFile file;

private:
    std::string name_;
    OpenFileCache& files_;
    NameLocks& names_;
    std::optional<std::uint64_t> limit_;
    std::optional<FileVersion> earlier_; // the version the preconditions held on, for a conditional write
};

} // namespace

std::expected<void, std::string> receive_upload(http::Request& request, OpenFileCache& files, NameLocks& names,
                                                const UploadSettings& settings) {
    auto mapped = request.local_path();
    if (!mapped)
        return std::unexpected(std::move(mapped.error()));
    const std::string& name = *mapped;
    // A file being uploaded is not there for any client.
    if (names_upload_temp_file(name))
        return detail::answer_error_page(request, 404);
    // Refused before anything is read or opened (RFC 9110 15.5.14); the body
    // left on the connection is drained or closes it.
    const http::BodyFraming& framing = request.body_framing();
    if (settings.max_upload_size && framing.kind == http::BodyFraming::Kind::Length &&
        framing.length > *settings.max_upload_size)
        return detail::answer_error_page(request, 413);

    // The target's directory, reached without leaving the root; a target
    // that is a symbolic link is replaced where the link points, inside.
    auto where = locate(name, true);
    if (!where)
        return refuse(request, name, where.error());
    const int dir_fd = where->dir.get();
    const std::string& base = where->name;

    // Decide as opening the target for writing would: an existing target must
    // be writable (a read-only file is a permission denial, a directory is
    // refused); a missing one is created in its directory below.
    mode_t mode = 0666 & ~kUmask;
    if (os::UniqueFd probe(::openat(dir_fd, base.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
        probe.valid()) {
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
        if (std::uint16_t refused = failed_precondition(request, dir_fd, base, false, nullptr, seen); refused != 0)
            return detail::answer_error_page(request, refused);

    auto receiver = std::make_unique<UploadReceiver>(std::move(*where), name, files, names, settings.max_upload_size,
                                                     conditional ? std::optional<FileVersion>(seen) : std::nullopt);
    UploadFile& file = receiver->file;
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
    // The body is read as it arrives; a body that fails to arrive whole (an
    // early end, a malformed chunk, one past the size limit) leaves the
    // connection mid-body, and reading it marks it to close.
    return request.receive_body(std::move(receiver));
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
    if (names_upload_temp_file(*mapped)) {
        error = ENOENT;
    } else if (auto where = locate(*mapped, false); !where) {
        error = where.error();
    } else {
        bool removed = false;
        {
            // The check and the unlink under the name's lock, as an upload's
            // check and rename. The preconditions are about what a GET of the
            // name answers: a symbolic link's file.
            auto held = names.hold(where->path);
            FileVersion seen;
            if (has_write_preconditions(request.headers))
                refused = failed_precondition(request, where->dir.get(), where->name, true, nullptr, seen, true);
            if (refused == 0) {
                if (::unlinkat(where->dir.get(), where->name.c_str(), 0) != 0)
                    error = errno;
                else
                    removed = true;
            }
        }
        // Release a kept descriptor at once, so the removed file's space is
        // freed and the next request finds the name gone, whatever the
        // answer says.
        if (removed)
            files.forget(*mapped);
        if (removed && ::fsync(where->dir.get()) != 0) {
            // The name is gone, but its removal may not survive a power cut.
            return std::unexpected(os::os_error_text(errno));
        }
    }
    if (refused != 0)
        return detail::answer_error_page(request, refused);
    if (error != 0)
        return detail::answer_error_page(request, status_for(error, request.path));
    request.status = 200;
    return request.send_head();
}

} // namespace brenvale::handler
