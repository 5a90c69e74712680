#include "server/handler/uploads.hpp"

#include "log/logger.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/path.hpp"
#include "server/handler/detail/error_answer.hpp"
#include "server/handler/open_file_cache.hpp"

#include <cerrno>
#include <climits>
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

// Body chunks move straight from the connection into the file in pieces of
// this size; reads this large bypass the connection's read buffer.
constexpr std::size_t kUploadChunk = 65536;

class FileSink final : public http::BodySink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    std::expected<void, std::string> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(os::os_error_text(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    int fd_;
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
    std::string::size_type slash = target.rfind('/');
    std::string_view base = std::string_view(target).substr(slash + 1);
    std::string temp = target.substr(0, slash + 1);
    // ".{name}.upload-XXXXXX", or without the name when that would pass the
    // longest file name the system takes.
    if (base.size() + 15 <= NAME_MAX)
        temp.append(".").append(base);
    temp.append(".upload-XXXXXX");
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return refuse(request, name, errno);
    os::UniqueFd file(fd);
    auto discard = [&] { ::unlink(temp.c_str()); };
    if (::fchmod(fd, mode) != 0) {
        int error = errno;
        discard();
        return std::unexpected(os::os_error_text(error));
    }
    // Only now is the body wanted: a client that waits for the invitation
    // (RFC 9110 10.1.1) has not sent it to a refused request above.
    if (auto invited = request.send_continue(); !invited) {
        discard();
        return std::unexpected(std::move(invited.error()));
    }
    FileSink sink(fd);
    // A body that fails to arrive whole (an early end, a malformed chunk)
    // leaves the connection mid-body; read_body marks it to close.
    if (auto copied = request.read_body(sink, kUploadChunk); !copied) {
        discard();
        return std::unexpected(std::move(copied.error()));
    }
    auto closed = file.close();
    if (!closed || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = closed ? errno : closed.error();
        discard();
        return std::unexpected(os::os_error_text(error));
    }
    files.forget(name);
    if (target != name)
        files.forget(target);
    request.status = 200;
    return request.send_head();
}

std::expected<void, std::string> delete_file(http::Request& request, OpenFileCache& files) {
    auto mapped = request.local_path();
    if (!mapped)
        return std::unexpected(std::move(mapped.error()));
    int error = 0;
    if (auto path = os::c_path(*mapped); !path)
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
