// Answering with the HTML error page of a status.
#pragma once

#include "http/response.hpp"

#include <cerrno>
#include <string>

namespace brenvale::handler::detail {

// Sets `status`, "Content-Type: text/html" and sends the error page. A HEAD
// answer announces the page's length and sends the head only (RFC 9110 9.3.2).
[[nodiscard]] inline std::expected<void, std::string> answer_error_page(http::Request& request, std::uint16_t status) {
    request.status = status;
    request.set_header("Content-Type", "text/html");
    const std::string page = http::error_page_for(status);
    if (request.method == http::Method::Head) {
        request.set_header("Content-Length", std::to_string(page.size()));
        return request.send_head();
    }
    return request.respond_bytes(page);
}

// 403 for a permission denial, 404 for every other failure to open or remove.
[[nodiscard]] inline std::uint16_t status_for_errno(int error) {
    return (error == EACCES || error == EPERM) ? 403 : 404;
}

} // namespace brenvale::handler::detail
