// The engine's connection state machine, driven as the engine drives it, over
// a socket pair: the input's first byte chooses how the rest is cut into
// pieces, and each piece is sent before the connection is advanced again, as
// a TCP peer's bytes arrive. Every request the connection dispatches is
// recorded; every third handler takes its body as it arrives (into
// /dev/null, through a body receiver), the others leave it to the
// connection. At the end the client ends its stream and the connection must
// close.
//
// The same bytes are then sent in one piece. How the bytes are cut must not
// change what is parsed: the pieces dispatch exactly the requests the whole
// does, with the same bodies stored.
#include "engine/connection.hpp"
#include "fuzz_check.hpp"
#include "http/request.hpp"
#include "log/logger.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace brenvale;
using fuzz::check;

// Takes a body into /dev/null and records how it ended.
class Receiver final : public http::BodyReceiver {
public:
    Receiver(int fd, std::vector<std::string>& outcomes) : fd_(fd), outcomes_(outcomes) {}
    int file_fd() const override { return fd_; }
    std::expected<void, std::string> finish(http::Request& request) override {
        outcomes_.push_back("stored");
        return request.respond_bytes("stored");
    }
    // Answers 500, as the route table does for a failed body.
    bool fail(http::Request& request, const std::string& error) override {
        outcomes_.push_back(error);
        request.status = 500;
        (void)request.respond_bytes(request.error_page());
        return true;
    }

private:
    int fd_;
    std::vector<std::string>& outcomes_;
};

std::string describe(const http::Request& request) {
    std::string out(http::method_text(request.method));
    out.append(1, ' ').append(request.path).append(1, ' ').append(http::format_version(request.version));
    for (const auto* map : {&request.params, &request.headers}) {
        out += '\n';
        for (const http::HeaderMap::Entry& e : *map)
            out.append(e.name).append(1, '\0').append(e.value).append(1, '\0');
    }
    return out;
}

struct Transcript {
    std::vector<std::string> requests;
    std::vector<std::string> bodies; // how each body taken by a receiver ended
    std::string output;              // every byte the client received
};

// Reads what the connection sent so far.
void drain(int client, std::string& output) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return;
        output.append(buffer, static_cast<std::size_t>(n));
    }
}

// Sends `input` cut into pieces whose sizes come from `seed` (one piece for
// seed 0), advancing the connection after each.
Transcript serve(std::string_view input, unsigned seed) {
    Transcript transcript;
    int ends[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair is made");
    os::UniqueFd client(ends[0]);
    os::UniqueFd server(ends[1]);
    // The whole input fits the socket's buffer, so a send never waits.
    int size = 1 << 20;
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(server.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    check(::fcntl(server.get(), F_SETFL, O_NONBLOCK) == 0, "the server's end is non-blocking");

    // Nothing waits for the peer on the connection's thread, so no limit is
    // reached while the client is still sending.
    const engine::ConnectionLimits limits{std::chrono::milliseconds(60'000), std::chrono::milliseconds(60'000)};
    http::HttpStream stream = http::HttpStream::tcp(std::move(server));
    stream.set_nonblocking(limits.stall_timeout);
    int served = 0;
    const os::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    check(null.valid(), "/dev/null opens");
    auto dispatch = std::make_shared<const engine::Dispatch>([&](http::Request& request) {
        transcript.requests.push_back(describe(request));
        if (served++ % 3 == 0)
            return request.receive_body(std::make_unique<Receiver>(null.get(), transcript.bodies));
        return request.respond_bytes(std::to_string(served));
    });
    engine::Connection connection(http::BufferedStream(std::move(stream)), dispatch, std::chrono::seconds(5), 16,
                                  limits, engine::Clock::now());

    // Advances until the connection waits for bytes that are not there yet
    // or closes; false once it has closed.
    auto advance = [&] {
        for (int round = 0; round < 1000; ++round) {
            engine::Connection::Wait wait = connection.advance();
            drain(client.get(), transcript.output);
            if (wait.want == engine::Connection::Want::Close)
                return false;
            if (wait.want == engine::Connection::Want::Read)
                return true;
        }
        check(false, "a connection whose client reads makes progress");
        return false;
    };

    std::uint32_t state = seed * 2654435761u + 1;
    const std::size_t largest = seed == 0 ? input.size() : std::size_t{1} << (seed % 12);
    bool open = true;
    while (!input.empty() && open) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t piece = std::min(input.size(), seed == 0 ? input.size() : 1 + state % largest);
        if (::send(client.get(), input.data(), piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece))
            break; // the connection closed
        input.remove_prefix(piece);
        open = advance();
    }
    ::shutdown(client.get(), SHUT_WR);
    for (int round = 0; open && round < 1000; ++round)
        open = advance();
    check(!open, "a connection whose client ended its stream closes");
    check(connection.fd() < 0, "a closed connection has given its socket back");
    drain(client.get(), transcript.output);
    return transcript;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::set_level(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input = fuzz::as_text(data + 1, size - 1);
    const Transcript whole = serve(input, 0);
    const Transcript pieces = serve(input, data[0] | 1u);
    check(whole.requests.empty() || whole.output.starts_with("HTTP/"), "an answer starts with its status line");
    check(pieces.requests == whole.requests, "pieces dispatch the requests the whole does");
    check(pieces.bodies == whole.bodies, "pieces store the bodies the whole does");
    return 0;
}
