#include "http/response.hpp"

#include "os/clock.hpp"
#include "os/error.hpp"
#include "text/decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

namespace brenvale::http {
namespace {

struct Reason {
    std::uint16_t code;
    std::string_view text;
};

constexpr std::array<Reason, 35> kReasons = {{
    {200, "OK"},
    {201, "CREATED"},
    {202, "ACCEPTED"},
    {203, "NON-AUTHORITATIVE INFORMATION"},
    {204, "NO CONTENT"},
    {205, "RESET CONTENT"},
    {206, "PARTIAL CONTENT"},
    {300, "MULTIPLE CHOICES"},
    {301, "MOVED PERMANENTLY"},
    {302, "FOUND"},
    {303, "SEE OTHER"},
    {304, "NOT MODIFIED"},
    {307, "TEMPORARY REDIRECT"},
    {308, "PERMANENT REDIRECT"},
    {400, "BAD REQUEST"},
    {401, "UNAUTHORIZED"},
    {403, "FORBIDDEN"},
    {404, "NOT FOUND"},
    {405, "METHOD NOT ALLOWED"},
    {406, "NOT ACCEPTABLE"},
    {407, "PROXY AUTHENTICATION REQUIRED"},
    {408, "REQUEST TIMEOUT"},
    {409, "CONFLICT"},
    {410, "GONE"},
    {411, "LENGTH REQUIRED"},
    {412, "PRECONDITION FAILED"},
    {413, "PAYLOAD TOO LARGE"},
    {414, "URI TOO LONG"},
    {415, "UNSUPPORTED MEDIA TYPE"},
    {416, "REQUESTED RANGE NOT SATISFIABLE"},
    {429, "TOO MANY REQUESTS"},
    {500, "INTERNAL SERVER ERROR"},
    {501, "NOT IMPLEMENTED"},
    {503, "SERVICE UNAVAILABLE"},
    {505, "HTTP VERSION NOT SUPPORTED"},
}};

// Source chunk size for respond_stream: large enough that an endless or
// generated body is not dominated by per-send overhead.
constexpr std::size_t kStreamChunk = 16384;
// Files up to this size are read and sent with their head in one call.
constexpr std::size_t kOneCallFileBytes = 65536;

} // namespace

std::string_view reason_phrase(std::uint16_t code) {
    if (code == 200)
        return "OK"; // nearly every answer
    // The table is sorted by code.
    std::size_t lo = 0, hi = kReasons.size();
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (kReasons[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < kReasons.size() && kReasons[lo].code == code)
        return kReasons[lo].text;
    return "?";
}

std::string error_page_for(std::uint16_t code) {
    std::string title;
    text::append_decimal(title, code);
    title += ' ';
    title.append(reason_phrase(code));
    std::string page;
    page.reserve(200 + 2 * title.size());
    page.append("<!DOCTYPE html>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n        <title>");
    page.append(title);
    page.append("</title>\n    </head>\n<body>\n    <h1>");
    page.append(title);
    page.append("</h1>\n</body>\n</html>");
    return page;
}

std::string Request::error_page() const {
    return error_page_for(status);
}

void Request::build_head(std::string& head) const {
    // Sized first and copied in one pass: the head is rebuilt for every
    // response, and one append per piece costs more than the copying.
    std::string other_version;
    std::string_view version_text = "1.1";
    if (version != 1.1f) {
        other_version = format_version(version);
        version_text = other_version;
    }
    char code[8];
    const std::string_view code_text(code, std::to_chars(code, code + sizeof code, status).ptr);
    const std::string_view reason = reason_phrase(status);
    std::size_t size = 5 + version_text.size() + 1 + code_text.size() + 1 + reason.size() + 2 + 2;
    for (const HeaderMap::Entry& e : response_headers)
        size += e.name.size() + 2 + e.value.size() + 2;
    head.resize_and_overwrite(size, [&](char* out, std::size_t) {
        char* at = out;
        const auto put = [&at](std::string_view piece) {
            std::memcpy(at, piece.data(), piece.size());
            at += piece.size();
        };
        put("HTTP/");
        put(version_text);
        *at++ = ' ';
        put(code_text);
        *at++ = ' ';
        put(reason);
        put("\r\n");
        for (const HeaderMap::Entry& e : response_headers) {
            put(e.name);
            put(": ");
            put(e.value);
            put("\r\n");
        }
        put("\r\n");
        return static_cast<std::size_t>(at - out);
    });
}

// Decides, as the head goes out, whether the connection closes after this
// response, and says so with "Connection: close" (RFC 9112 9.6), so that a
// kept-alive client does not send its next request into a closing socket.
void Request::prepare_head() {
    // RFC 9112 6.3: a response to anything but HEAD, other than 1xx, 204 and
    // 304, that announces no length has a body that ends only when the
    // connection does; a kept-alive client would otherwise wait for the end of
    // a body that never comes.
    if (method != Method::Head && status >= 200 && status != 204 && status != 304 &&
        !response_headers.contains("Content-Length"))
        close_connection = true;
    // A request body that the handler left unread is dropped by the
    // connection as it comes, after the answer, so that its bytes are never
    // taken for the next request; here it is only decided whether it can.
    // One that is too long, cannot be delimited, or is held back by a client
    // waiting for a 100 that was not sent ends the connection instead.
    if (!body_consumed() && !body_droppable(kMaxDiscardedBody))
        close_connection = true;
    // The keep-alive decision is taken here, once: what the head says is
    // what the connection then does. Past the connection's deadline only a
    // request already buffered would still be served. The deadline is
    // seconds away: the coarse clock, a tick late at most, tells.
    if (!close_connection && open_until != std::chrono::steady_clock::time_point::max() && stream.buffered() == 0 &&
        os::coarse_now() >= open_until)
        close_connection = true;
    if (close_connection)
        set_header("Connection", "close");
}

std::expected<void, std::string> Request::send_head() {
    prepare_head();
    build_head(head_);
    if (auto w = stream.inner().write_all(head_); !w)
        return std::unexpected(w.error().message());
    return {};
}

std::expected<void, std::string> Request::respond_bytes(std::string_view body) {
    // The head buffer holds the digits until build_head starts over in it.
    head_.clear();
    text::append_decimal(head_, body.size());
    set_header("Content-Length", head_);
    prepare_head();
    build_head(head_);
    if (defers())
        return send_or_keep(body, nullptr);
    const std::string_view pieces[] = {head_, body};
    if (auto w = stream.inner().write_all(pieces); !w)
        return std::unexpected(w.error().message());
    return {};
}

std::expected<void, std::string> Request::respond_owned(std::string body) {
    if (!defers())
        return respond_bytes(body);
    head_.clear();
    text::append_decimal(head_, body.size());
    set_header("Content-Length", head_);
    prepare_head();
    build_head(head_);
    return send_or_keep(body, &body);
}

std::expected<void, std::string> Request::send_or_keep(std::string_view body, std::string* owned) {
    // The head and the body leave in one call when the socket takes them.
    // An answer after which the connection closes is held back (MSG_MORE)
    // until the close, which sends it with the FIN: one segment for the
    // peer to take instead of two.
    const std::string_view pieces[] = {head_, body};
    auto sent = stream.inner().write_nowait(pieces, close_connection);
    if (!sent) {
        close_connection = true;
        return std::unexpected(sent.error().message());
    }
    if (*sent == head_.size() + body.size())
        return {};
    pending_.active = true;
    pending_.head_left = head_.size() - std::min(*sent, head_.size());
    const std::size_t body_sent = *sent > head_.size() ? *sent - head_.size() : 0;
    if (owned) {
        pending_.text = std::move(*owned);
        pending_.text_sent = body_sent;
    } else {
        pending_.text.assign(body.substr(body_sent));
        pending_.text_sent = 0;
    }
    return {};
}

std::expected<void, std::string> Request::respond_stream(std::unique_ptr<ByteSource> source) {
    prepare_head();
    build_head(head_);
    if (defers()) {
        // The source is pulled as the socket takes its bytes.
        pending_.active = true;
        pending_.head_left = head_.size();
        pending_.source = std::move(source);
        auto progress = send_pending();
        if (!progress)
            return std::unexpected(std::move(progress.error()));
        return {};
    }
    std::unique_ptr<char[]> buffer(new char[kStreamChunk]);
    bool head_sent = false;
    for (;;) {
        auto n = source->read(std::span<char>(buffer.get(), kStreamChunk));
        std::size_t count = n ? *n : 0; // a failing source ends the body
        std::string_view chunk(buffer.get(), count);
        if (!head_sent) {
            // The head travels with the first chunk.
            const std::string_view pieces[] = {head_, chunk};
            if (auto w = stream.inner().write_all(pieces); !w)
                return std::unexpected(w.error().message());
            head_sent = true;
        } else if (count > 0) {
            if (auto w = stream.inner().write_all(chunk); !w)
                return std::unexpected(w.error().message());
        }
        if (count == 0)
            return {};
    }
}

std::expected<std::uint64_t, std::string> Request::respond_file(int file_fd, std::uint64_t offset,
                                                                std::uint64_t length, const std::string* content) {
    prepare_head();
    build_head(head_);
    // A small body leaves with its head in one call: two calls (the head,
    // then sendfile) let a process killed between them leave a peer with a
    // head and no body, an answer a proxy has begun to relay and can no
    // longer retry elsewhere. The copy costs less than the second call.
    if (length > 0 && length <= kOneCallFileBytes) {
        char small[kOneCallFileBytes];
        std::optional<std::string_view> bytes;
        if (content && offset <= content->size() && length <= content->size() - offset) {
            // The bytes the file held when it was opened, for the metadata
            // this answer announces: no read of the file.
            bytes = std::string_view(*content).substr(static_cast<std::size_t>(offset),
                                                      static_cast<std::size_t>(length));
        } else {
            ssize_t n = -1;
            do
                n = ::pread(file_fd, small, static_cast<std::size_t>(length), static_cast<off_t>(offset));
            while (n < 0 && errno == EINTR);
            if (n >= 0)
                bytes = std::string_view(small, static_cast<std::size_t>(n));
        }
        if (bytes) {
            if (defers()) {
                if (auto kept = send_or_keep(*bytes, nullptr); !kept)
                    return std::unexpected(kept.error());
            } else {
                const std::string_view both[] = {head_, *bytes};
                if (auto w = stream.inner().write_all(both); !w)
                    return std::unexpected(w.error().message());
            }
            // A file that shrank since its size was announced.
            if (bytes->size() < length)
                close_connection = true;
            return static_cast<std::uint64_t>(bytes->size());
        }
        // A failed read: the sendfile below reports it after the head.
    }
    const std::string_view pieces[] = {head_};
    if (defers()) {
        // MSG_MORE holds the head back so that it leaves in one segment with
        // the start of the file.
        auto head_sent = stream.inner().write_nowait(pieces, length > 0);
        if (!head_sent) {
            close_connection = true;
            return std::unexpected(head_sent.error().message());
        }
        std::uint64_t sent = 0;
        bool file_ended = false;
        if (*head_sent < head_.size()) {
            pending_.active = true;
            pending_.head_left = head_.size() - *head_sent;
        } else if (length > 0) {
            auto body_sent = stream.inner().send_file_nowait(file_fd, offset, std::min(length, file_bytes_per_call),
                                                             &file_ended);
            if (!body_sent) {
                close_connection = true;
                return std::unexpected(body_sent.error().message());
            }
            sent = *body_sent;
        }
        if (sent < length && !file_ended) {
            // The client reads slower than the file goes out: the rest waits
            // for the socket to drain, on a descriptor of its own.
            os::UniqueFd own(::fcntl(file_fd, F_DUPFD_CLOEXEC, 0));
            if (!own.valid()) {
                close_connection = true;
                return std::unexpected(os::os_error_text(errno));
            }
            pending_body = PendingBody{std::move(own), offset + sent, length - sent, length, sent};
            return length;
        }
        if (sent < length)
            close_connection = true;
        return sent;
    }
    // MSG_MORE holds the head back so that it leaves in one segment with the
    // start of the file.
    if (auto w = stream.inner().write_all(pieces, length > 0); !w)
        return std::unexpected(w.error().message());
    if (length == 0)
        return 0;
    auto sent = stream.inner().send_file(file_fd, offset, length);
    if (!sent) {
        close_connection = true;
        return std::unexpected(sent.error().message());
    }
    if (*sent < length)
        close_connection = true;
    return *sent;
}

std::expected<PendingProgress, std::string> Request::send_pending() {
    PendingProgress progress;
    auto fail = [&](const IoError& error) -> std::expected<PendingProgress, std::string> {
        close_connection = true;
        pending_ = PendingOutput();
        pending_body.reset();
        return std::unexpected(error.message());
    };
    // The rest of the head and of a body from bytes, in one call.
    if (pending_.head_left > 0 || pending_.text_sent < pending_.text.size()) {
        const std::string_view pieces[] = {std::string_view(head_).substr(head_.size() - pending_.head_left),
                                           std::string_view(pending_.text).substr(pending_.text_sent)};
        const std::size_t owed = pieces[0].size() + pieces[1].size();
        auto sent = stream.inner().write_nowait(pieces, pending_body.has_value() || pending_.source != nullptr);
        if (!sent)
            return fail(sent.error());
        progress.moved = *sent > 0;
        const std::size_t from_head = std::min(*sent, pending_.head_left);
        pending_.head_left -= from_head;
        pending_.text_sent += *sent - from_head;
        if (*sent < owed)
            return progress;
        pending_.text = std::string();
        pending_.text_sent = 0;
    }
    if (pending_body) {
        PendingBody& body = *pending_body;
        bool file_ended = false;
        auto sent = stream.inner().send_file_nowait(body.file.get(), body.offset,
                                                    std::min(body.left, file_bytes_per_call), &file_ended);
        if (!sent)
            return fail(sent.error());
        body.offset += *sent;
        body.left -= *sent;
        body.sent += *sent;
        progress.moved = progress.moved || *sent > 0;
        if (body.left > 0 && !file_ended)
            return progress;
        progress.sent = body.sent;
        progress.announced = body.announced;
        if (body.left > 0)
            close_connection = true;
        pending_body.reset();
    }
    if (pending_.source) {
        if (!pending_.chunk)
            pending_.chunk.reset(new char[kStreamChunk]);
        std::size_t budget = kSourceBytesPerCall;
        for (;;) {
            if (pending_.chunk_sent == pending_.chunk_size) {
                auto n = pending_.source->read(std::span<char>(pending_.chunk.get(), kStreamChunk));
                pending_.chunk_size = n ? *n : 0; // a failing source ends the body
                pending_.chunk_sent = 0;
                if (pending_.chunk_size == 0)
                    break;
            }
            const std::string_view pieces[] = {std::string_view(pending_.chunk.get() + pending_.chunk_sent,
                                                                pending_.chunk_size - pending_.chunk_sent)};
            auto sent = stream.inner().write_nowait(pieces);
            if (!sent)
                return fail(sent.error());
            progress.moved = progress.moved || *sent > 0;
            pending_.chunk_sent += *sent;
            if (pending_.chunk_sent < pending_.chunk_size || *sent >= budget)
                return progress; // no room, or this call's share is spent
            budget -= *sent;
        }
    }
    pending_ = PendingOutput();
    progress.done = true;
    return progress;
}

} // namespace brenvale::http
