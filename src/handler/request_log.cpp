#include "handler/request_log.hpp"

#include "http/response.hpp"
#include "log/line_buffer.hpp"
#include "log/logger.hpp"
#include "os/error.hpp"
#include "os/path.hpp"
#include "text/decimal.hpp"

#include <cerrno>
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

std::string request_line(const http::Request& request) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(request.path.size() + 48);
    line.append(http::method_text(request.method));
    line += ' ';
    for (char c : request.path) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            line += '%';
            line += kHex[b >> 4];
            line += kHex[b & 0xF];
        } else {
            line += c;
        }
    }
    line += ' ';
    text::append_decimal(line, request.status);
    line += ' ';
    line.append(http::reason_phrase(request.status));
    line += '\n';
    return line;
}

void console_request_log(http::Request& request) {
    if (request.log_lines)
        request.log_lines->append(STDOUT_FILENO, request_line(request));
    else
        log::print_stdout(request_line(request));
}

Interceptor file_request_log(std::shared_ptr<RequestLogFile> file) {
    return [file = std::move(file)](http::Request& request) {
        if (request.log_lines)
            request.log_lines->append(file->fd(), request_line(request));
        else
            file->append(request_line(request));
    };
}

} // namespace brenvale::handler
