// Test support: a blocking driver for the engine's connection state machine.
// It runs a Connection on the calling thread, waiting with poll for what the
// connection says it waits for, until the connection closes or a deadline
// passes (then the connection expires, as the engine's timers would make it).
#pragma once

#include "engine/connection.hpp"
#include "os/fd.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace brenvale::testing {

// Advances `connection` and waits on its socket until it closes.
void drive(engine::Connection& connection);

// Makes `socket` non-blocking, wraps it in a Connection with these settings
// and drives it to its end.
void serve_socket(os::UniqueFd socket, std::shared_ptr<const engine::Dispatch> dispatch,
                  std::chrono::nanoseconds keep_alive_timeout, std::uint16_t keep_alive_requests,
                  engine::ConnectionLimits limits = {});

} // namespace brenvale::testing
