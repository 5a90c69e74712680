#include "handler/request_log.hpp"

#include "http/response.hpp"
#include "log/line_buffer.hpp"
#include "log/logger.hpp"
#include "os/error.hpp"
#include "os/path.hpp"
#include "text/decimal.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

namespace brenvale::handler {

void RequestLogFile::append(std::string_view line) {
    std::scoped_lock lock(mutex_);
    log::write_fully(fd_.get(), line);
}

std::expected<std::shared_ptr<RequestLogFile>, std::string> open_request_log(const std::string& path) {
    auto name = os::c_path(path);
    os::UniqueFd fd(name ? ::open(*name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666) : -1);
    if (!fd.valid()) {
        const int error = name ? errno : name.error();
        return std::unexpected("Error creating file: " + path + ": " + os::os_error_text(error));
    }
    return std::make_shared<RequestLogFile>(std::move(fd));
}

namespace {

// The longest line that is formatted on the stack; a longer one (a path of
// more than about 400 bytes) goes through a string.
constexpr std::size_t kStackLine = 512;

// The most bytes the line of `request` can take: every path byte may become
// three.
std::size_t line_bound(const http::Request& request) {
    return http::method_text(request.method).size() + 1 + 3 * request.path.size() + 1 + 5 + 1 +
           http::reason_phrase(request.status).size() + 1;
}

// Writes the line into `out`, which holds at least line_bound() bytes;
// returns its length.
std::size_t write_line(const http::Request& request, char* out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char* p = out;
    const std::string_view method = http::method_text(request.method);
    p = std::copy(method.begin(), method.end(), p);
    *p++ = ' ';
    for (char c : request.path) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            *p++ = '%';
            *p++ = kHex[b >> 4];
            *p++ = kHex[b & 0xF];
        } else {
            *p++ = c;
        }
    }
    *p++ = ' ';
    p = std::to_chars(p, p + 5, request.status).ptr; // a 16-bit code has at most five digits
    *p++ = ' ';
    const std::string_view reason = http::reason_phrase(request.status);
    p = std::copy(reason.begin(), reason.end(), p);
    *p++ = '\n';
    return static_cast<std::size_t>(p - out);
}

// Hands the request line to `write`, formatted without an allocation when it
// is short.
template <typename Write> void with_request_line(const http::Request& request, Write&& write) {
    const std::size_t bound = line_bound(request);
    if (bound <= kStackLine) {
        char line[kStackLine];
        write(std::string_view(line, write_line(request, line)));
    } else {
        write(std::string_view(request_line(request)));
    }
}

} // namespace

std::string request_line(const http::Request& request) {
    std::string line(line_bound(request), '\0');
    line.resize(write_line(request, line.data()));
    return line;
}

void console_request_log(http::Request& request) {
    with_request_line(request, [&](std::string_view line) {
        if (request.log_lines)
            request.log_lines->append(STDOUT_FILENO, line);
        else
            log::print_stdout(line);
    });
}

Interceptor file_request_log(std::shared_ptr<RequestLogFile> file) {
    return [file = std::move(file)](http::Request& request) {
        with_request_line(request, [&](std::string_view line) {
            if (request.log_lines)
                request.log_lines->append(file->fd(), line);
            else
                file->append(line);
        });
    };
}

} // namespace brenvale::handler
