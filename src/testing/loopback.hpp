// Test support: a connected pair of TCP sockets on the loopback interface, for
// tests of code that reads from or writes to a real socket.
#pragma once

#include "os/fd.hpp"

#include <string_view>
#include <utility>

namespace brenvale::testing {

// Returns (client, server) ends of a fresh loopback TCP connection. Throws
// std::runtime_error when a step of setting it up fails.
[[nodiscard]] std::pair<os::UniqueFd, os::UniqueFd> loopback_pair();

// Sends all of `bytes` on a socket (test side). Throws std::runtime_error when
// a send fails.
void send_all(int fd, std::string_view bytes);

} // namespace brenvale::testing
