// Test support: a connected pair of TCP sockets on the loopback interface.
#pragma once

#include "os/fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace brenvale::http::detail {

// Returns (client, server) ends of a fresh loopback TCP connection.
inline std::pair<os::UniqueFd, os::UniqueFd> loopback_pair() {
    os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("loopback listener");
    os::UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("loopback connect");
    os::UniqueFd server(::accept(listener.get(), nullptr, nullptr));
    if (!server.valid())
        throw std::runtime_error("loopback accept");
    return {std::move(client), std::move(server)};
}

// Sends all of `bytes` on a socket (test side).
inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("loopback send");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace brenvale::http::detail
