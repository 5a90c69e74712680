// The request parser over an in-memory connection: the bytes are everything
// a client sent on one connection. Every request on it is parsed into the
// connection's one record (Request::read_next), its body read as the
// connection reads it (Request::read_body_nowait: stored in a file, every
// second one dropped within a limit, as the connection drops a body no
// handler read) and an answer written, until the parse fails or a body is not
// consumed. The same bytes are then served again through a small read buffer:
// how the bytes are cut up must not change what is seen.
#include "fuzz_check.hpp"
#include "http/request.hpp"
#include "os/working_directory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace brenvale;
using fuzz::check;

// A file in memory that takes one body at a time.
class BodyFile {
public:
    BodyFile() : fd_(::memfd_create("body", MFD_CLOEXEC)) { check(fd_.valid(), "a memory file is made"); }
    [[nodiscard]] int fd() const { return fd_.get(); }
    // Empties the file for the next body.
    void clear() {
        check(::ftruncate(fd_.get(), 0) == 0 && ::lseek(fd_.get(), 0, SEEK_SET) == 0, "a memory file is emptied");
    }
    [[nodiscard]] std::string content() const {
        std::string out;
        char buffer[65536];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, at);
            check(n >= 0, "a memory file is readable");
            if (n == 0)
                return out;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    os::UniqueFd fd_;
};

// The rest of the body, read with read_body_nowait until it is done or fails;
// an in-memory stream has every byte at once, so a call that is not done
// must have moved something.
std::expected<void, std::string> take_body(http::Request& request, int fd, std::uint64_t limit) {
    for (;;) {
        auto progress = request.read_body_nowait(fd, limit);
        if (!progress)
            return std::unexpected(std::move(progress.error()));
        if (progress->done)
            return {};
        check(progress->moved, "a body in memory never waits");
    }
}

void append_map(std::string& out, const http::HeaderMap& map) {
    for (const http::HeaderMap::Entry& e : map) {
        check(map.find(e.name) != nullptr && *map.find(e.name) == e.value, "every entry is found under its name");
        out.append(e.name).append(1, '\0').append(e.value).append(1, '\0');
    }
    out += '\n';
}

bool same_version(float a, float b) {
    return std::isnan(a) ? std::isnan(b) : a == b && std::signbit(a) == std::signbit(b);
}

// A mapped path stays under the root and is normalised: no empty, "." or
// ".." component (a trailing "/" is kept).
void check_under_root(const std::string& local) {
    auto root = os::working_directory();
    check(root.has_value(), "the working directory is readable");
    const std::string& base = **root;
    check(local.starts_with(base), "a mapped path starts with the root");
    std::string_view rest = std::string_view(local).substr(base.size());
    if (base != "/") {
        check(rest.empty() || rest[0] == '/', "a mapped path continues the root at a '/'");
        if (!rest.empty())
            rest.remove_prefix(1);
    }
    if (rest.ends_with('/'))
        rest.remove_suffix(1);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        check(!part.empty() && part != "." && part != "..", "a mapped path is normalised");
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
}

// Serves the connection whose input is `input`; returns a transcript of
// every request, body and failure seen.
std::string serve(std::string_view input, std::size_t capacity) {
    std::string transcript;
    BodyFile file;
    http::Request request =
        http::Request::awaiting(http::BufferedStream(http::HttpStream::memory(std::string(input)), capacity));
    for (int served = 0; served < 16; ++served) {
        if (auto parsed = request.read_next(); !parsed) {
            transcript.append("parse error: ").append(parsed.error());
            return transcript;
        }
        transcript.append(http::method_text(request.method)).append(1, ' ').append(request.path).append(1, '\n');
        append_map(transcript, request.params);
        append_map(transcript, request.headers);

        const float version = request.version;
        check(version == 1.0f || version == 1.1f, "a parsed request is served as HTTP/1.0 or HTTP/1.1");
        const std::string version_text = http::format_version(version);
        auto reread = http::parse_version(version_text);
        check(reread.has_value() && same_version(*reread, version), "a formatted version reads back as itself");
        transcript.append(version_text).append(1, '\n');

        if (auto local = request.local_path())
            check_under_root(*local);

        const http::BodyFraming framing = request.body_framing();
        using Kind = http::BodyFraming::Kind;
        check(framing.kind != Kind::Invalid ||
                  (request.close_connection && !request.body_consumed() &&
                   (framing.status == 400 || framing.status == 501 || framing.status == 505)),
              "an invalid framing has its status and closes the connection");
        const std::uint64_t length = framing.kind == Kind::Length ? framing.length : 0;
        transcript.append(std::to_string(static_cast<int>(framing.kind))).append(1, ' ');
        std::expected<void, std::string> body;
        file.clear();
        const bool dropping = served % 2 == 1 && !request.body_consumed();
        bool refused = false; // a body the connection may not drop: it closes instead
        if (dropping) {
            // As the connection drops a body no handler read: only one it may
            // drop, within its limit on the wire; any other closes.
            const std::uint64_t limit = 1 + input.size() % 4096;
            refused = !request.body_droppable(limit);
            if (refused)
                body = std::unexpected("not droppable");
            else if (auto dropped = take_body(request, -1, limit); !dropped)
                body = std::unexpected("dropped in part: " + dropped.error());
            check(body || refused || (request.close_connection && !request.body_consumed()),
                  "a body not wholly dropped closes the connection");
        } else {
            body = take_body(request, file.fd(), std::numeric_limits<std::uint64_t>::max());
        }
        const std::string stored = file.content();
        check(!dropping || stored.empty(), "a dropped body is not stored");
        check(stored.size() <= input.size(), "a body is never longer than the input");
        check(framing.kind == Kind::Chunked || stored.size() <= length, "a body is never longer than announced");
        check(!body || dropping || framing.kind == Kind::Chunked || stored.size() == length,
              "a body read in full has the announced length");
        check(body.has_value() == request.body_consumed(), "a body read in full is consumed, else it is not");
        check(body || refused || request.close_connection, "a body not read in full closes the connection");
        transcript.append(body ? "body: " : "body error: ").append(body ? stored : body.error()).append(1, '\n');

        request.status = static_cast<std::uint16_t>(length % 1000);
        const std::size_t before = request.stream.inner().output().size();
        auto answered = request.respond_bytes(request.error_page());
        check(answered.has_value(), "an answer to a memory stream is written");
        check(request.body_droppable(http::Request::kMaxDiscardedBody) || request.close_connection,
              "the answer to a request whose body the connection may not drop closes the connection");
        check(request.stream.inner().output().substr(before).starts_with("HTTP/"),
              "an answer starts with its status line");
        if (!body)
            return transcript;
    }
    return transcript;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const std::string whole = serve(input, http::BufferedStream::kDefaultCapacity);
    const std::string pieces = serve(input, 1 + size % 13);
    check(whole == pieces, "the read buffer's size does not change the result");
    return 0;
}
