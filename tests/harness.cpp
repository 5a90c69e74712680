/*
 * Launches the brenvale binary for tests, captures its output in files and exchanges raw bytes
 * with it over loopback sockets. One-shot runs and long-lived servers both go through spawn and
 * wait_for, then scan the captured standard error for sanitizer reports. Server construction
 * finishes only after the port accepts connections and the start-up line is in the output. Client
 * reads share one receive step bound by a deadline, and first take the bytes that read_response
 * left over. A child is reaped once, after which the server object forgets its pid.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brenvale::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so output can be polled before the child
// has created its file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when `pid` has ended; leaves it to be reaped by wait_for.
bool has_exited(int pid) {
    // With WNOHANG, waitid also returns 0 when the child is still running, and si_pid then stays
    // 0. Comparing si_pid with the pid tells the two cases apart.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A successful probe is a real connection that closes without sending a byte, so the server sees
// one such client for each success.
bool can_connect(std::uint16_t port) {
    os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

enum class Received { Data, Timeout, Ended };

// One receive on `fd` appended to `got`, waiting until `deadline` at most.
// Ended: the peer closed or reset the connection.
Received receive_some(int fd, std::string& got, Clock::time_point deadline) {
    for (;;) {
        // The remainder is cut to whole milliseconds, so less than 1 ms left counts as a timeout.
        // The deadline is checked before the socket: data that is already waiting is not read once
        // time is up.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Received::Timeout;
        pollfd p{fd, POLLIN, 0};
        // poll also wakes for a hang-up or a socket error. The recv below then returns 0 or fails,
        // which becomes Ended rather than Timeout.
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return Received::Timeout;
        char buffer[65536];
        ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return Received::Ended;
        got.append(buffer, static_cast<std::size_t>(r));
        return Received::Data;
    }
}

// Fails the current test when `err`, the standard error of `what`, holds a
// sanitizer report.
void expect_no_sanitizer_report(const std::string& err, const std::string& what) {
    // ADD_FAILURE records the failure and lets the function go on, so this also works in helpers
    // that return a value and during destruction of a ServerProcess.
    if (std::string line = sanitizer_report(err); !line.empty())
        ADD_FAILURE() << "sanitizer report on the standard error of " << what << ": " << line << "\n" << err;
}

} // namespace

// Starts the binary with a clean environment: PATH, the sanitizer settings,
// HOME and XDG_CONFIG_HOME (both temporary unless given), plus `extra`.
int spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra, const std::string& cwd,
          const std::string& out_path, const std::string& err_path) {
    // Later assignments win: a value in extra replaces the one inherited from the test process.
    // Variables outside the list below do not reach the child unless extra names them.
    std::map<std::string, std::string> env_map;
    // The sanitizer settings of a sanitizer build apply to the server too.
    for (const char* name :
         {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"})
        if (const char* value = std::getenv(name))
            env_map[name] = value;
    // HOME and XDG_CONFIG_HOME arrive through extra: run_brenvale and ServerProcess put their
    // temporary paths there before calling.
    for (const auto& [k, v] : extra)
        env_map[k] = v;
    std::vector<std::string> env_strings;
    // The unset marker is filtered after the merge, so it can also take out an inherited name such
    // as PATH.
    for (const auto& [k, v] : env_map)
        if (v != "\x01unset")
            env_strings.push_back(k + "=" + v);
    // These pointers refer into env_strings, which must not grow or be changed from here until
    // posix_spawn has returned. The same holds for argv and argv_strings.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings = {BRENVALE_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // File actions run in the child in the order they are added. The output files are opened
    // before the directory change, so relative paths for them resolve against the caller's
    // directory, not cwd.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] has to be a path to the binary.
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of setting errno, hence strerror(rc).
    if (rc != 0)
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    return pid;
}

// Waits for `pid` at most `timeout`; returns its exit status, -signal when a
// signal ended it, or nullopt when it is still running.
std::optional<int> wait_for(int pid, std::chrono::milliseconds timeout) {
    // The child is checked before the deadline, so a zero timeout still makes one check. A
    // returned status has reaped the child: a second call for the same pid finds nothing, polls
    // until its deadline and returns nullopt.
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string sanitizer_report(const std::string& err) {
    static constexpr std::string_view kMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                                    "runtime error:", "WARNING: ThreadSanitizer"};
    // Markers are tried in array order, not by position in the text. If err holds both an
    // AddressSanitizer error and an earlier "runtime error:" line, the AddressSanitizer line is
    // returned.
    for (std::string_view marker : kMarkers) {
        std::size_t at = err.find(marker);
        if (at == std::string::npos)
            continue;
        // Widens the match to its whole line. In "ok\na.c:1: runtime error: x\n" the marker is at
        // 10 and the newline before it at 2, so begin is 3 and the 23 characters up to the newline
        // at 26 are returned. Without a final newline, substr stops at the end of the text.
        std::size_t begin = err.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        return err.substr(begin, err.find('\n', at) - begin);
    }
    return "";
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenvale-e2e-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Errors go into ec because a destructor must not throw. The loop body runs before the
    // iterator descends, so a directory gets its permissions back before it is opened. Symbolic
    // links are skipped because changing permissions would follow them to their target.
    std::error_code ec;
    // Make everything removable again (tests take permissions away).
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
    // The temporary stream is closed at the end of this statement, so the content has left the
    // stream's buffer when write returns. An existing file is replaced.
    std::ofstream(at(relative), std::ios::binary) << content;
}

void TempDir::set_times(const std::string& relative, std::int64_t seconds, long nanoseconds) const {
    const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
    if (::utimensat(AT_FDCWD, at(relative).c_str(), times, 0) != 0)
        throw std::runtime_error("utimensat " + at(relative) + ": " + std::strerror(errno));
}

std::string TempDir::read(const std::string& relative) const {
    return slurp(at(relative));
}

std::uint16_t free_port() {
    os::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 addr{};
    // The port is left at 0, which makes the kernel pick a free one; getsockname then writes the
    // chosen port back into addr.
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("free_port");
    return ntohs(addr.sin6_port);
}

RunResult run_brenvale(const Options& options, std::chrono::milliseconds timeout) {
    // Output goes to a different directory than the default working directory, so the out and err
    // files do not show up among the files the program sees there.
    TempDir scratch;
    TempDir root;
    std::map<std::string, std::string> env = {{"HOME", scratch.at("home")}, {"XDG_CONFIG_HOME", scratch.at("xdg")}};
    for (const auto& [k, v] : options.env)
        env[k] = v;
    int pid = spawn(options.args, env, options.cwd.value_or(root.path()), scratch.at("out"), scratch.at("err"));
    // exit_status starts at -1 and keeps that value when the timeout passes. The second wait_for
    // in that branch reaps the killed child before its output is read.
    RunResult result;
    if (auto status = wait_for(pid, timeout)) {
        result.exit_status = *status;
    } else {
        ::kill(pid, SIGKILL);
        (void)wait_for(pid, std::chrono::seconds(5));
    }
    result.out = slurp(scratch.at("out"));
    result.err = slurp(scratch.at("err"));
    expect_no_sanitizer_report(result.err, "brenvale");
    return result;
}

ServerProcess::ServerProcess(Options options) {
    std::map<std::string, std::string> env = {{"HOME", home_.path()}, {"XDG_CONFIG_HOME", home_.at(".config")}};
    for (const auto& [k, v] : options.env)
        env[k] = v;
    std::vector<std::string> args = options.args;
    // Binding can race with another process taking the port: retry a few
    // times with a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        std::vector<std::string> full = {"-p", std::to_string(port_)};
        full.insert(full.end(), args.begin(), args.end());
        // Each attempt truncates the same two log files, so the error text thrown at the end comes
        // from the last attempt alone.
        pid_ = spawn(full, env, options.cwd.value_or(root_.path()), logs_.at("out"), logs_.at("err"));
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (can_connect(port_)) {
                // The port accepts once the server listens, a moment before
                // it prints the start-up line: wait for that too. Without
                // the line, the port belongs to another process (a test
                // running beside this one took it first) and this server
                // failed to bind: try again on another port.
                while (out().find("Sever listening on port ") == std::string::npos && Clock::now() < deadline &&
                       !has_exited(pid_))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // The text has to match what the server prints, spelling included. If it were
                // changed only here, every attempt would wait out its 20 seconds and then kill a
                // working server.
                if (out().find("Sever listening on port ") != std::string::npos)
                    return;
                // has_exited does not reap, so the pid still belongs to this child and the signal
                // cannot reach an unrelated process.
                if (!has_exited(pid_))
                    ::kill(pid_, SIGKILL);
                (void)wait_for(pid_, std::chrono::seconds(10));
                // A pid of -1 marks the attempt as finished, so the check after the inner loop
                // moves on to the next port.
                pid_ = -1;
                break;
            }
            if (auto status = wait_for(pid_, std::chrono::milliseconds(0))) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (pid_ > 0)
            break;
    }
    throw std::runtime_error("server did not start: " + err());
}

ServerProcess::~ServerProcess() {
    stop();
}

int ServerProcess::stop() {
    // This guard matters because kill with pid -1 would signal every process the user is allowed
    // to signal. It also makes a repeated stop harmless: after the first one, or after
    // wait_for_exit, the result is 0 and not the earlier status.
    if (pid_ <= 0)
        return 0;
    ::kill(pid_, SIGTERM);
    return wait_for_exit(std::chrono::seconds(10));
}

int ServerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0)
        return 0;
    auto status = wait_for(pid_, timeout);
    if (!status) {
        ::kill(pid_, SIGKILL);
        // A server that had to be killed is normally reported as -9, the negated SIGKILL.
        status = wait_for(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
    // The log is read after the wait, so reports that a sanitizer prints while the process exits,
    // such as leaks, are included.
    expect_no_sanitizer_report(err(), "the server on port " + std::to_string(port_));
    return status.value_or(-1);
}

std::string ServerProcess::out() const {
    return slurp(logs_.at("out"));
}
std::string ServerProcess::err() const {
    return slurp(logs_.at("err"));
}

Client::Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
}

void Client::close() {
    fd_.reset();
}

void Client::send(const std::string& bytes) {
    if (!try_send(bytes))
        throw std::runtime_error("send failed");
}

bool Client::try_send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it,
        // SIGPIPE would end the whole test program. send may take only part of the bytes, so the
        // loop continues with the rest.
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string Client::read_at_least(std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string got = std::move(pending_);
    // A moved-from string has an unspecified value; clearing it keeps old bytes from being
    // returned twice.
    pending_.clear();
    // If the kept bytes already reach n, the socket is not touched. The result can be longer than
    // n, because everything a receive delivers is returned.
    while (got.size() < n && receive_some(fd_.get(), got, deadline) == Received::Data) {
    }
    return got;
}

std::string Client::read_all(std::chrono::milliseconds timeout) {
    // No string can reach the largest size_t, so the loop ends only on a close or the timeout.
    return read_at_least(static_cast<std::size_t>(-1), timeout);
}

Reply Client::read_until_close(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    Reply reply;
    reply.bytes = std::move(pending_);
    pending_.clear();
    Received last;
    while ((last = receive_some(fd_.get(), reply.bytes, deadline)) == Received::Data) {
    }
    reply.closed = last == Received::Ended;
    return reply;
}

std::string Client::read_response(std::chrono::milliseconds timeout, bool head_only) {
    auto deadline = Clock::now() + timeout;
    std::string got = std::move(pending_);
    pending_.clear();
    auto more = [&] { return receive_some(fd_.get(), got, deadline) == Received::Data; };
    std::size_t head_end;
    // The search covers all bytes received so far, so a blank line split between two receives is
    // still found. If time runs out, the partial bytes are returned and not kept for the next
    // read.
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos)
        if (!more())
            return got;
    std::size_t length = 0;
    // The view keeps the CRLF that ends the last header line. It points into got, so it must not
    // be used after the next receive, which may move the buffer.
    std::string_view head(got.data(), head_end + 2);
    if (std::size_t p = head.find("\r\nContent-Length: "); !head_only && p != std::string_view::npos)
        std::from_chars(head.data() + p + 18, head.data() + head.size(), length);
    // For "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", p is 15 and the number starts 18
    // characters later at 33. head_end is 34, so total is 34 + 4 + 5 = 43. With no matching
    // header, length stays 0 and the response ends with its head.
    std::size_t total = head_end + 4 + length;
    while (got.size() < total)
        if (!more())
            return got;
    pending_ = got.substr(total);
    got.resize(total);
    return got;
}

bool Client::closed_by_peer(std::chrono::milliseconds timeout) {
    // Unread response bytes count as not closed, even if the server has already ended the
    // connection behind them.
    if (!pending_.empty())
        return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    char b;
    // MSG_PEEK leaves the byte in the socket, so a later read still gets the complete data.
    ssize_t r = ::recv(fd_.get(), &b, 1, MSG_PEEK);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

std::string exchange(std::uint16_t port, const std::string& request) {
    Client c(port);
    c.send(request);
    return c.read_all();
}

// The result of try_send is ignored on purpose: a server may answer and close before it has taken
// the whole request, and that answer is still collected.
Reply ask_once(std::uint16_t port, std::string_view request, bool half_close, std::chrono::milliseconds timeout) {
    Client c(port);
    (void)c.try_send(request);
    if (half_close)
        ::shutdown(c.fd(), SHUT_WR);
    return c.read_until_close(timeout);
}

std::string error_page(const std::string& title) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n        <title>" +
           title + "</title>\n    </head>\n<body>\n    <h1>" + title + "</h1>\n</body>\n</html>";
}

std::pair<int, std::string> shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {-1, ""};
    char buffer[4096];
    std::size_t n;
    // The output is drained to its end before pclose, since a command blocked on a full pipe would
    // never exit. Standard error is not captured.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool have(const std::string& tool) {
    return shell("command -v " + tool + " >/dev/null 2>&1").first == 0;
}

std::string url(const ServerProcess& server, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    // The standard fixes the mt19937 sequence, so a seed gives the same bytes on every platform.
    // Each byte is the low eight bits of one output.
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(rng());
    return out;
}

} // namespace brenvale::e2e
