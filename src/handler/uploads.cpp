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

// An upload's body on its way into the temporary file; at the body's end the
// file replaces the target and the upload is answered. Destroyed without
// finishing (a failed body), it removes the temporary file.
class UploadReceiver final : public http::BodyReceiver {
public:
    UploadReceiver(const std::string& name, const std::string& target, OpenFileCache& files)
        : file(target), name_(name), target_(target), files_(files) {}
    int file_fd() const override { return file.fd(); }
    std::expected<void, std::string> finish(http::Request& request) override {
        if (auto committed = file.commit(target_); !committed)
            return std::unexpected(os::os_error_text(committed.error()));
        files_.forget(name_);
        if (target_ != name_)
            files_.forget(target_);
        request.status = 200;
        return request.send_head();
    }

    UploadFile file;

private:
    std::string name_;
    std::string target_;
    OpenFileCache& files_;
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

} // namespace

std::expected<void, std::string> receive_upload(http::Request& request, OpenFileCache& files) {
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

    const std::string target = resolve_target(name);
    auto receiver = std::make_unique<UploadReceiver>(name, target, files);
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
    // early end, a malformed chunk) leaves the connection mid-body, and
    // reading it marks it to close.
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

std::expected<void, std::string> delete_file(http::Request& request, OpenFileCache& files) {
    auto mapped = request.local_path();
    if (!mapped)
        return std::unexpected(std::move(mapped.error()));
    int error = 0;
    if (names_upload_temp_file(*mapped))
        error = ENOENT;
    else if (auto path = os::c_path(*mapped); !path)
        error = path.error();
    else if (::unlink(*path) != 0)
        error = errno;
    if (error != 0)
        return detail::answer_error_page(request, detail::status_for_errno(error, request.path));
    // Release a kept descriptor at once, so the removed file's space is freed.
    files.forget(*mapped);
    request.status = 200;
    return request.send_head();
}

} // namespace brenvale::handler
