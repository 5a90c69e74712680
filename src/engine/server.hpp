// The server: the listening socket, the worker pool and the route table.
//
// Server::create binds the configured address and port, listening with a
// backlog of 128 (by default "::0", the IPv6 unspecified address, which
// takes IPv4 connections too), and starts the pool. Server::run prints the start-up
// line and from then on only accepts connections, each becoming one
// ConnectionJob for the pool. The server never reads from or writes to a
// connection itself.
#pragma once

#include "os/fd.hpp"
#include "engine/connection.hpp"
#include "engine/settings.hpp"
#include "workers/pool.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace brenvale::engine {

class Server {
public:
    // Binds the listener and starts the worker pool. Errors:
    // "Could not bind to port {port}: {error}" and "Error initializing thread pool".
    [[nodiscard]] static std::expected<Server, std::string> create(const Settings& settings);

    // Sets what answers each request (until then every request fails and
    // its connection closes).
    void set_dispatch(Dispatch dispatch);

    // Prints "Sever listening on port {port}", then accepts connections for
    // the rest of the process's life. A failed accept is skipped.
    void run() &&;

    // The port the listener is bound to (the system's choice for port 0).
    [[nodiscard]] std::uint16_t bound_port() const;
    // True when the listener is bound to a loopback address (127.0.0.0/8,
    // ::1, or an IPv4-mapped 127.0.0.0/8 address), so that only this machine
    // can connect; false for any other address, the unspecified ones
    // included.
    [[nodiscard]] bool loopback_only() const;

    Server(Server&&) noexcept = default;
    Server& operator=(Server&&) noexcept = default;
    // Closes the listener first, then drains and joins the pool.
    ~Server();

private:
    Server(workers::WorkerPool pool, Settings settings, os::UniqueFd listener);

    // The destructor releases them in the order listener, pool, table.
    std::optional<workers::WorkerPool> pool_;
    std::shared_ptr<const Dispatch> dispatch_;
    Settings settings_;
    os::UniqueFd listener_;
};

} // namespace brenvale::engine
