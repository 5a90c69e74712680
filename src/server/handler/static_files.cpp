/*
 * Answers GET and HEAD requests from the file tree, and supplies the path rewriting that goes
 * before them. The request path is mapped to a file name, which prepare opens once; type, size and
 * range are then settled on that OpenedFile and on the request's status and headers. serve_get
 * goes on to send an error page, a directory listing or the file body, while serve_head sends only
 * the head. An error return means no answer was settled, whereas a file that cannot be opened is
 * recorded in request.status, so callers must check both.
 */
#include "server/handler/static_files.hpp"

#include "http/response.hpp"
#include "http/working_directory.hpp"
#include "log/logger.hpp"
#include "server/handler/detail/error_answer.hpp"
#include "server/handler/indexing.hpp"
#include "server/handler/mime.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvale::handler {
namespace {

// c_str() hands the system calls a string that ends at the first NUL, so "a.txt\0.html" would be
// taken as "a.txt".
bool has_nul(const std::string& name) {
    return name.find('\0') != std::string::npos;
}

// True when `name` is an existing regular file, symbolic links followed. A
// name holding a NUL byte names nothing: no system call ever sees it cut short.
bool is_regular_file(const std::string& name) {
    struct stat st;
    return !has_nul(name) && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file a request names, opened once and kept open for the answer.
struct OpenedFile {
    http::UniqueFd fd;
    struct stat st {};
    bool directory = false;
    std::optional<ByteRange> range;
};

// The largest 64-bit value has 20 digits, so 24 characters suffice and the error code of to_chars
// needs no check.
std::string decimal(std::uint64_t n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return std::string(digits, end);
}

// The steps of prepare_file_response, keeping the file open. `name` is the
// mapped path.
std::expected<void, std::string> prepare(http::Request& request, const std::string& name, OpenedFile& file) {
    int fd = -1;
    int error = EINVAL; // a name with a NUL is an invalid name
    if (!has_nul(name)) {
        // O_NONBLOCK: opening a FIFO in the tree must not wait for a writer.
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        error = errno;
    }
    if (fd < 0) {
        struct stat st;
        // stat needs no read permission on the directory itself, so one that open refused is still
        // recognised here.
        if (!has_nul(name) && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // An unreadable directory is still a directory: its listing fails later.
            file.directory = true;
            request.set_header("Content-Type", "text/html");
            return {};
        }
        // A failed open is an answer, not a handler error: the status carries it and the return
        // value reports success.
        request.status = detail::status_for_errno(error);
        return {};
    }
    // Ownership passes to `file` before fstat, so the error return below does not leak the
    // descriptor.
    file.fd.reset(fd);
    if (::fstat(fd, &file.st) != 0)
        return std::unexpected(http::os_error_text(errno));
    if (S_ISDIR(file.st.st_mode)) {
        file.directory = true;
        // Listings are rendered from the path, so the descriptor is not needed any longer.
        file.fd.reset();
        request.set_header("Content-Type", "text/html");
        return {};
    }
    if (auto mime = mime_for_path(name)) {
        std::string type;
        mime->append_to(type);
        request.set_header("Content-Type", type);
    }
    // st_size is only a byte count for regular files. A FIFO or device gets no Content-Length
    // here, and its range is worked out against size 0.
    const bool regular = S_ISREG(file.st.st_mode);
    const auto size = static_cast<std::uint64_t>(file.st.st_size);
    if (regular)
        request.set_header("Content-Length", decimal(size));
    // Runs after the full size was set as Content-Length, so the line above cannot overwrite a
    // header set for the range.
    if (const std::string* range_value = request.headers.find("Range")) {
        auto range = apply_range(request, *range_value, regular ? size : 0);
        if (!range)
            return std::unexpected(std::move(range.error()));
        file.range = *range;
    }
    return {};
}

bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// Reads a file that is not a regular file (a FIFO, a device) until it ends or
// would block.
class DescriptorSource final : public http::ByteSource {
public:
    // Borrows the descriptor: the OpenedFile it came from must outlive the source.
    explicit DescriptorSource(int fd) : fd_(fd) {}
    std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
        for (;;) {
            ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n >= 0)
                return static_cast<std::size_t>(n);
            // Only an interrupted read is retried. The descriptor was opened with O_NONBLOCK, so
            // EAGAIN is returned as an error text too.
            if (errno != EINTR)
                return std::unexpected(http::os_error_text(errno));
        }
    }

private:
    int fd_;
};

std::expected<void, std::string> send_file_body(http::Request& request, OpenedFile& file) {
    // A range is not applied here: such a file can only be read from where it stands.
    if (!S_ISREG(file.st.st_mode)) {
        DescriptorSource source(file.fd.get());
        return request.respond_stream(source);
    }
    const auto size = static_cast<std::uint64_t>(file.st.st_size);
    std::uint64_t start = file.range ? file.range->start : 0;
    // The end is exclusive: start 100 and end 200 send 100 bytes.
    std::uint64_t length = file.range ? file.range->end - file.range->start : size;
    auto sent = request.respond_file(file.fd.get(), start, length);
    if (!sent)
        return std::unexpected(std::move(sent.error()));
    // The file can shrink after fstat gave its size. The shortfall is logged and the call still
    // counts as a success.
    if (*sent < length)
        log::log(log::kError, "ERROR: " + request.path + ": file ended after " + decimal(*sent) + " of " +
                                  decimal(length) + " announced bytes; closing the connection\n");
    return {};
}

} // namespace

// Only the exact value "false" hides entries; a missing parameter or another value such as "0"
// shows them.
bool read_show_hidden(const http::Request& request) {
    const std::string* hidden = request.params.find("hidden");
    return !(hidden && *hidden == "false");
}

// Leaves the path alone when it names a regular file or cannot be mapped. A directory does not
// count as a file, so "/docs" becomes "/docs.html" if that file exists, even beside a directory
// "docs". With both suffixes present, ".html" wins.
void extension_fallback(http::Request& request) {
    auto name = request.local_path();
    if (!name || is_regular_file(*name))
        return;
    std::string candidate;
    for (std::string_view suffix : {std::string_view(".html"), std::string_view(".php")}) {
        candidate.assign(request.path).append(suffix);
        // The candidate is mapped anew, so it passes the same root check as a requested path.
        auto mapped = http::map_under_root(candidate);
        if (mapped && is_regular_file(*mapped)) {
            request.path = std::move(candidate);
            return;
        }
    }
}

std::expected<void, std::string> root_index_handler(http::Request& request) {
    auto root = http::working_directory();
    if (!root)
        return std::unexpected(root.error().message());
    // Without an index file the path stays as it is, and the directory listing answers.
    if (is_regular_file(**root + "/index.html"))
        request.path = "/index.html";
    return request.method == http::Method::Head ? serve_head(request) : serve_get(request);
}

// Leaves the status and headers in `request` and returns just the range. The descriptor closes on
// return, so a caller that wants the content must open the file itself.
std::expected<std::optional<ByteRange>, std::string> prepare_file_response(http::Request& request) {
    auto name = request.local_path();
    if (!name)
        return std::unexpected(std::move(name.error()));
    OpenedFile file;
    if (auto r = prepare(request, *name, file); !r)
        return std::unexpected(std::move(r.error()));
    return file.range;
}

std::expected<void, std::string> serve_get(http::Request& request) {
    auto name = request.local_path();
    if (!name)
        return std::unexpected(std::move(name.error()));
    OpenedFile file;
    if (auto r = prepare(request, *name, file); !r)
        return std::unexpected(std::move(r.error()));
    // Comes before the directory and body branches, because after a failed open `file` holds no
    // descriptor and no file details.
    if (!is_success(request.status))
        return detail::answer_error_page(request, request.status);
    if (file.directory) {
        auto page = render_directory_index(*name, read_show_hidden(request));
        if (!page)
            return std::unexpected(std::move(page.error()));
        return request.respond_bytes(*page);
    }
    return send_file_body(request, file);
}

std::expected<void, std::string> serve_head(http::Request& request) {
    auto name = request.local_path();
    if (!name)
        return std::unexpected(std::move(name.error()));
    OpenedFile file;
    if (auto r = prepare(request, *name, file); !r)
        return std::unexpected(std::move(r.error()));
    if (!is_success(request.status)) {
        // Describes the error page that a GET would send, replacing any type set for the file.
        request.set_header("Content-Type", "text/html");
        request.set_header("Content-Length", decimal(http::error_page_for(request.status).size()));
        return request.send_head();
    }
    if (file.directory) {
        // The listing is rendered in full just to learn its length, with the same hidden setting
        // as in serve_get so that both announce the same size.
        auto page = render_directory_index(*name, read_show_hidden(request));
        if (!page)
            return std::unexpected(std::move(page.error()));
        request.set_header("Content-Length", decimal(page->size()));
    }
    return request.send_head();
}

} // namespace brenvale::handler
