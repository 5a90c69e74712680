// Answering with the HTML error page of a status, and the one mapping from
// the errno of a failed file operation to the status that answers it.
#pragma once

#include "http/response.hpp"
#include "log/logger.hpp"
#include "os/error.hpp"
#include "text/decimal.hpp"

#include <cerrno>
#include <string>
#include <string_view>

namespace brenvale::handler::detail {

// Sets `status`, "Content-Type: text/html" and sends the error page. A HEAD
// answer announces the page's length and sends the head only (RFC 9110 9.3.2).
// A 503 also carries "Retry-After: 1" (RFC 9110 10.2.3): the condition is
// expected to pass within moments.
[[nodiscard]] inline std::expected<void, std::string> answer_error_page(http::Request& request, std::uint16_t status) {
    request.status = status;
    request.set_header("Content-Type", "text/html");
    if (status == 503)
        request.set_header("Retry-After", "1");
    const std::string page = http::error_page_for(status);
    if (request.method == http::Method::Head) {
        request.set_header("Content-Length", text::decimal(page.size()));
        return request.send_head();
    }
    return request.respond_bytes(page);
}

// Failures that say nothing about the file: the process or the system has run
// out of descriptors or memory.
[[nodiscard]] inline bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// The status for a failed open, stat, directory read or removal of `what` (a
// request path or a file name): 503 when the server is out of resources, so
// that no client takes an existing file for a missing one, logged at level 1
// as "ERROR: {what}: {system text}"; 403 for a permission denial; 404 for
// every other failure.
[[nodiscard]] inline std::uint16_t status_for_errno(int error, std::string_view what) {
    if (out_of_resources(error)) {
        std::string line = "ERROR: ";
        line.append(what).append(": ").append(os::os_error_text(error)).append("\n");
        log::log(log::kError, line);
        return 503;
    }
    return (error == EACCES || error == EPERM) ? 403 : 404;
}

} // namespace brenvale::handler::detail
