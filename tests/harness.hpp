// End-to-end test support: runs the real brenvale binary with a temporary
// root, HOME and XDG_CONFIG_HOME (so no user configuration leaks in), waits
// for it by polling its port, and talks to it over loopback TCP.
#pragma once

#include "os/fd.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvale::e2e {

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string at(const std::string& relative) const { return path_ + "/" + relative; }
    void write(const std::string& relative, const std::string& content) const;
    // Sets the access and modification times of `relative` to `seconds` and
    // `nanoseconds` past 1970, so that its validators are known in advance.
    void set_times(const std::string& relative, std::int64_t seconds, long nanoseconds = 0) const;
    [[nodiscard]] std::string read(const std::string& relative) const;

private:
    std::string path_;
};

// A port that was free a moment ago.
[[nodiscard]] std::uint16_t free_port();

struct RunResult {
    int exit_status = -1; // -1: did not exit in time (killed)
    std::string out;
    std::string err;
};

struct Options {
    Options(std::vector<std::string> a = {}, std::map<std::string, std::string> e = {},
            std::optional<std::string> c = std::nullopt)
        : args(std::move(a)), env(std::move(e)), cwd(std::move(c)) {}
    std::vector<std::string> args;
    std::map<std::string, std::string> env; // added to the clean environment
    std::optional<std::string> cwd;         // default: a fresh temporary root
};

// The first line of `err` that belongs to a sanitizer report (AddressSanitizer,
// LeakSanitizer, UndefinedBehaviorSanitizer, ThreadSanitizer), or "" when there
// is none. The sanitizer builds of the suite run the real binary too, and a
// report on its standard error fails the test that started it.
[[nodiscard]] std::string sanitizer_report(const std::string& err);

// Starts the binary with `args` in `cwd` and a clean environment (PATH and
// the sanitizer settings, plus `extra`; a value "\x01unset" leaves a name
// out), standard input /dev/null and standard output and error opened from
// `out_path` and `err_path` (a "/dev/fd/N" path gives the child the caller's
// descriptor N). Returns the child's pid; throws when it cannot start.
int spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra, const std::string& cwd,
          const std::string& out_path, const std::string& err_path);

// Waits for `pid` at most `timeout`; returns its exit status, -signal when a
// signal ended it, or nullopt when it is still running.
[[nodiscard]] std::optional<int> wait_for(int pid, std::chrono::milliseconds timeout);

// Runs brenvale to its end (at most `timeout`) and collects its output. A
// sanitizer report on its standard error is a test failure.
[[nodiscard]] RunResult run_brenvale(const Options& options,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A running server on a free port, serving `root()` (or options.cwd).
class ServerProcess {
public:
    // Starts brenvale with "-p {port}" followed by options.args and waits
    // until the port accepts connections.
    explicit ServerProcess(Options options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const TempDir& root() const { return root_; }
    [[nodiscard]] const TempDir& home() const { return home_; }
    [[nodiscard]] int pid() const { return pid_; }
    // Everything the server wrote so far.
    [[nodiscard]] std::string out() const;
    [[nodiscard]] std::string err() const;
    // Stops the server and returns the exit status (or -signal). A sanitizer
    // report on the server's standard error is a test failure (also when the
    // destructor stops the server).
    int stop();
    // Waits at most `timeout` for the server to end by itself (after a
    // signal the test sent), without signalling it: a signal sent while it
    // exits would take its default action and end it with another status.
    // Kills it (SIGKILL) when it is still running then.
    int wait_for_exit(std::chrono::milliseconds timeout);

private:
    TempDir root_;
    TempDir home_;
    TempDir logs_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

// What a client read until the server ended the connection or time ran out.
struct Reply {
    std::string bytes;
    bool closed = false; // the server ended the connection (FIN or RST) before the deadline
};

// A client connection to 127.0.0.1:port.
class Client {
public:
    explicit Client(std::uint16_t port);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends every byte; throws when the peer refuses them.
    void send(const std::string& bytes);
    // Sends as much of `bytes` as the peer takes; false once it refuses more
    // (a server that drops a connection resets it while the client still sends).
    [[nodiscard]] bool try_send(std::string_view bytes);
    // Reads until the peer closes or `timeout` passes.
    [[nodiscard]] std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the peer ends the connection or `timeout` passes, and says
    // which of the two happened.
    [[nodiscard]] Reply read_until_close(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Reads one response: the head and a body of its Content-Length (none
    // when there is no such header, or when `head_only`: the answer to HEAD).
    // Bytes read past it are kept for the next read.
    [[nodiscard]] std::string read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                            bool head_only = false);
    // Reads at least n bytes (fewer only if the peer closes or time runs out).
    [[nodiscard]] std::string read_at_least(std::size_t n,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closed the connection (reads give end of stream).
    [[nodiscard]] bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    [[nodiscard]] int fd() const { return fd_.get(); }
    void close();

private:
    os::UniqueFd fd_;
    std::string pending_; // bytes read past the last response
};

// One request on a new connection; returns everything until the server closes.
[[nodiscard]] std::string exchange(std::uint16_t port, const std::string& request);

// One request on a new connection, sent as far as the server takes it, then
// everything until the server closes. With `half_close` the client also ends
// its sending side, so that a request without a final line end reaches the
// server's end of stream.
[[nodiscard]] Reply ask_once(std::uint16_t port, std::string_view request, bool half_close = false,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The server's HTML error page titled `title` ("404 NOT FOUND"), byte for
// byte, as the answers to compare with hold it.
[[nodiscard]] std::string error_page(const std::string& title);

// Runs a shell command, returns its exit status and standard output.
[[nodiscard]] std::pair<int, std::string> shell(const std::string& command);

// True when `tool` is a command on PATH (a real client a test drives).
[[nodiscard]] bool have(const std::string& tool);

// "http://127.0.0.1:{port}{path}" of a running server.
[[nodiscard]] std::string url(const ServerProcess& server, const std::string& path);

// `size` pseudo-random bytes from `seed`, which repeat nowhere in a way a
// shifted copy would match.
[[nodiscard]] std::string random_bytes(std::size_t size, unsigned seed);

} // namespace brenvale::e2e
