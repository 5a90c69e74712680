#include "testing/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace brenvale::testing {

std::pair<os::UniqueFd, os::UniqueFd> loopback_pair() {
    os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose a free one; getsockname then writes it into addr, where
    // connect reads it.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("loopback listener");
    os::UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    // Returns before accept is called, because the kernel completes the handshake for a connection
    // waiting in the backlog.
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("loopback connect");
    os::UniqueFd server(::accept(listener.get(), nullptr, nullptr));
    if (!server.valid())
        throw std::runtime_error("loopback accept");
    return {std::move(client), std::move(server)};
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL a closed peer gives an error here, not a SIGPIPE.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("loopback send");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace brenvale::testing
