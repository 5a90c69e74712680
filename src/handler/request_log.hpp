// The request log: one line per answered request, "{method} {path} {status}
// {reason}", written by post-interceptors to standard output and, when one is
// configured, to a request log file.
//
// A request served by an event loop carries the loop's line buffer
// (http::Request::log_lines): its lines are gathered there and written with
// the loop's other lines after the loop's wake, each destination in one
// write. Without a buffer each line goes out in one write: under the
// standard-output lock for the console, under the file's own mutex for the
// file. Either way the lines of concurrent workers never interleave. A failed
// write is dropped; the request has been answered by then.
#pragma once

#include "http/request.hpp"
#include "os/fd.hpp"
#include "handler/route_table.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brenvale::handler {

// A file opened for appending, one request line per write, behind a mutex.
class RequestLogFile {
public:
    explicit RequestLogFile(os::UniqueFd fd) : fd_(std::move(fd)) {}
    RequestLogFile(const RequestLogFile&) = delete;
    RequestLogFile& operator=(const RequestLogFile&) = delete;

    // Appends `line`; a failed write is dropped (the request is answered).
    void append(std::string_view line);
    // The descriptor, for lines gathered in a line buffer.
    [[nodiscard]] int fd() const { return fd_.get(); }

private:
    std::mutex mutex_;
    os::UniqueFd fd_;
};

// Opens (creating when missing) `path` for appending. Fails with
// "Error creating file: {path}: {os_error}".
[[nodiscard]] std::expected<std::shared_ptr<RequestLogFile>, std::string> open_request_log(const std::string& path);

// "{method} {path} {status} {reason}\n". Control bytes of the path (below
// 0x20, and 0x7F) are written as %XX, so a request cannot forge log lines or
// send terminal escapes.
[[nodiscard]] std::string request_line(const http::Request& request);

// Writes the request line to standard output (through the request's line
// buffer when it has one).
void console_request_log(http::Request& request);

// The interceptor that appends the request line to `file`.
[[nodiscard]] Interceptor file_request_log(std::shared_ptr<RequestLogFile> file);

} // namespace brenvale::handler
