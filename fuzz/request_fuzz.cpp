// The request parser over an in-memory connection: the bytes are everything
// a client sent on one connection. Every request on it is parsed into the
// connection's one record (Request::read_next), its body
// read (every second one discarded, as the connection loop drops a body no
// handler read) and an answer written, until the parse fails or a body is not
// consumed. The same bytes are then served again through a small read buffer and
// small body chunks: how the bytes are cut up must not change what is seen.
#include "fuzz_check.hpp"
#include "http/request.hpp"
#include "os/working_directory.hpp"

#include <cmath>
#include <string>

namespace {

using namespace brenvale;
using fuzz::check;

class CollectingSink final : public http::BodySink {
public:
    std::expected<void, std::string> write_all(std::string_view bytes) override {
        body.append(bytes);
        return {};
    }
    std::string body;
};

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
std::string serve(std::string_view input, std::size_t capacity, std::size_t chunk) {
    std::string transcript;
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
        CollectingSink sink;
        const bool discarding = served % 2 == 1 && !request.body_consumed();
        if (discarding) {
            // As the connection loop drops a body no handler read.
            const std::uint64_t limit = 1 + input.size() % 4096;
            if (!request.discard_body(limit))
                body = std::unexpected("discarded in part");
            check(body || (request.close_connection && !request.body_consumed()),
                  "a body not wholly discarded closes the connection");
        } else {
            body = request.read_body(sink, chunk);
        }
        check(sink.body.size() <= input.size(), "a body is never longer than the input");
        check(framing.kind == Kind::Chunked || sink.body.size() <= length, "a body is never longer than announced");
        check(!body || discarding || framing.kind == Kind::Chunked || sink.body.size() == length,
              "a body read in full has the announced length");
        check(body.has_value() == request.body_consumed(), "a body read in full is consumed, else it is not");
        check(body || request.close_connection, "a body not read in full closes the connection");
        transcript.append(body ? "body: " : "body error: ").append(body ? sink.body : body.error()).append(1, '\n');

        request.status = static_cast<std::uint16_t>(length % 1000);
        const std::size_t before = request.stream.inner().output().size();
        auto answered = request.respond_bytes(request.error_page());
        check(answered.has_value(), "an answer to a memory stream is written");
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
    const std::string whole = serve(input, http::BufferedStream::kDefaultCapacity, 1024);
    const std::string pieces = serve(input, 1 + size % 13, 1 + size % 7);
    check(whole == pieces, "the read buffer and body chunk sizes do not change the result");
    return 0;
}
