// A load client for the many-connection and idle-connection scenarios of
// bench/peers.sh: it counts what wrk leaves out, the connections a server
// never answers.
//
//   conn_load keepalive HOST PORT PATH CONNECTIONS SECONDS THREADS
//       Opens CONNECTIONS connections and runs one request at a time on each
//       ("Connection: keep-alive") for SECONDS. A connection the server closes
//       is opened again, and its requests keep counting for the same client.
//       Prints one line:
//       RESULT <requests> <duration_us> <connect_err> <read_err> <write_err>
//              <non2xx> <timeouts> <answered> <never_answered>
//              <p50_us> <p99_us> <min_per_conn> <median_per_conn> <max_per_conn>
//
//   conn_load idle HOST PORT PATH IDLE MODE PROBES HOLD_SECONDS [PIDS]
//       Opens IDLE connections that send nothing (MODE "silent") or one
//       keep-alive request each and then nothing (MODE "request"); then a
//       normal client sends PROBES requests, each on a new connection, one
//       after the other; then the summed VmRSS of PIDS (comma-separated) is
//       read; then, after HOLD_SECONDS, the idle connections still open are
//       counted. Opening waits at most 4 x HOLD_SECONDS (5 s or more), the
//       answers in "request" mode 2 x HOLD_SECONDS (2 s or more). Prints:
//       RESULT <idle> <connected> <connect_failed> <answered> <probes_done>
//              <probe_timeouts> <p50_us> <p99_us> <rss_kib> <open_at_end>
//
// A request counts as a timeout once it has waited 2 s (keepalive) or 1 s
// (a probe); a keepalive request that times out is still waited for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Monotonic time in nanoseconds. Start times, deadlines and retry times are all taken from this
// clock, so they can be compared and subtracted directly.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The address and the request bytes are set once in main() before any thread starts and are only
// read afterwards, so the worker threads share them without a lock.
sockaddr_in g_addr{};
std::string g_request;

// Returns a non-blocking socket whose handshake may still be running, or -1. A descriptor does not
// yet mean a connection: the caller waits until it is writable and then reads SO_ERROR to learn
// how the connect ended.
int open_socket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // EINPROGRESS is the normal result of a non-blocking connect. Any other error is final, and
    // the socket is closed here so that the caller has nothing to release.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&g_addr), sizeof g_addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Only text is folded to lower case, so prefix must be passed in lower case or it never matches.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The cast matters because tolower is undefined for a negative char, which a header byte
        // above 127 can be.
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// What the head of a response says about its body and the connection.
struct Head {
    int status = 0;
    // UINT64_MAX stands for "no length given, read until the close"; the readers test for it
    // before counting body bytes.
    std::uint64_t content_length = 0;
    bool close = false;
};

// Parses a complete head (ending in the blank line). A response without a
// Content-Length is taken as closed after its body, read to the end.
bool parse_head(std::string_view head, Head& out) {
    // Twelve characters are the shortest usable start, as in "HTTP/1.1 200": the version sits at
    // offset 5 and the status at offset 9, so the substr calls below stay in range.
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") {
        return false;
    }
    out.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    bool http10 = head.substr(5, 3) == "1.0";
    bool has_length = false, keep_alive = false;
    out.close = false;
    std::size_t pos = head.find("\r\n");
    // pos stands on the CRLF that ends the previous line, so the first round skips the status
    // line. At the blank line pos reaches the last CRLF, pos + 2 equals the size, and the loop
    // ends.
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        std::size_t end = head.find("\r\n", pos + 2);
        if (end == std::string_view::npos) {
            break;
        }
        std::string_view line = head.substr(pos + 2, end - pos - 2);
        if (iequals_prefix(line, "content-length:")) {
            out.content_length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
            has_length = true;
        } else if (iequals_prefix(line, "connection:")) {
            std::string value(line.substr(11));
            for (char& c : value) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            // The value is searched rather than compared, so a list such as "keep-alive, upgrade"
            // is recognised too.
            if (value.find("close") != std::string::npos) {
                out.close = true;
            }
            if (value.find("keep-alive") != std::string::npos) {
                keep_alive = true;
            }
        }
        pos = end;
    }
    // HTTP/1.0 closes unless the server says keep-alive, while HTTP/1.1 stays open unless it says
    // close.
    if (http10 && !keep_alive) {
        out.close = true;
    }
    if (!has_length) {
        out.close = true;
        out.content_length = UINT64_MAX;
    }
    return true;
}

// Takes nanoseconds and returns microseconds, or 0 for an empty vector. The rank is cut down to a
// whole index: with 200 samples and p = 0.99, 0.99 * 199 = 197.01 selects index 197. nth_element
// reorders v, so the caller's order is lost.
std::uint64_t percentile(std::vector<std::int64_t>& v, double p) {
    if (v.empty()) {
        return 0;
    }
    auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<std::uint64_t>(v[k] / 1000);
}

// ------------------------------------------------------------- keepalive

struct Client {
    int fd = -1;
    bool connecting = false;
    bool in_head = true;
    // Set once the current request has been counted as a timeout, so that later checks do not
    // count it again; send_request() clears it.
    bool timed_out = false;
    std::size_t sent = 0;
    std::string head;
    // Body bytes still to come; meaningful only when in_head is false and the answer gave a
    // length.
    std::uint64_t body_left = 0;
    Head parsed;
    std::int64_t started = 0; // when the current request was sent, 0 if none
    std::uint64_t requests = 0;
    std::int64_t retry_at = 0; // when a failed connect may be tried again
};

// Each worker fills its own copy, and run_keepalive() adds them up after the threads have ended.
// latencies are in nanoseconds, and per_client holds one entry per client, zeros included.
struct Totals {
    std::uint64_t requests = 0, connect_err = 0, read_err = 0, write_err = 0, non2xx = 0, timeouts = 0;
    std::vector<std::int64_t> latencies;
    std::vector<std::uint64_t> per_client;
};

// Drives a share of the clients from one thread with one epoll instance. A client moves from
// connect() to send_request() once its socket is writable, then through write_more() and
// read_some() to complete(), which starts the next request on the same or a new connection.
class KeepAliveThread {
  public:
    KeepAliveThread(std::size_t clients, std::int64_t end) : clients_(clients), end_(end) {}

    void run() {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            connect(i);
        }
        std::vector<epoll_event> events(256);
        std::vector<char> buf(1 << 16);
        std::int64_t next_check = now_ns();
        while (now_ns() < end_) {
            // The 20 ms limit lets the loop notice the end time and run the periodic check even
            // when no socket has anything to report.
            int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 20);
            for (int e = 0; e < n; ++e) {
                std::size_t i = events[e].data.u64;
                Client& c = clients_[i];
                if (c.fd < 0) {
                    continue;
                }
                // The first event after connect() only tells that the handshake is over; SO_ERROR
                // tells whether it worked.
                if (c.connecting) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err != 0) {
                        ++t_.connect_err;
                        // The client stays closed for at least 10 ms, and the periodic check below
                        // opens it again.
                        drop(i, 10'000'000);
                        continue;
                    }
                    c.connecting = false;
                    send_request(i);
                    // send_request() has already written what it could, so the writable flag of
                    // this event is used up.
                    continue;
                }
                if (events[e].events & EPOLLOUT) {
                    write_more(i);
                }
                // Hang-ups and errors go through read_some() as well, because recv() reports them
                // and also delivers data that arrived before them.
                if (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    read_some(i, buf);
                }
            }
            std::int64_t now = now_ns();
            if (now >= next_check) {
                // Scanning all clients is limited to about once in 100 ms, because its cost grows
                // with their number rather than with the events.
                next_check = now + 100'000'000;
                for (std::size_t i = 0; i < clients_.size(); ++i) {
                    Client& c = clients_[i];
                    if (c.fd < 0 && now >= c.retry_at) {
                        connect(i);
                    } else if (c.started != 0 && !c.timed_out && now - c.started > 2'000'000'000) {
                        // started is left alone, so a request answered after 3.5 s is counted once
                        // as a timeout and later also as a request with its full 3.5 s latency.
                        c.timed_out = true;
                        ++t_.timeouts;
                    }
                }
            }
        }
        for (Client& c : clients_) {
            if (c.fd >= 0) {
                ::close(c.fd);
            }
            // A client that was never answered adds a 0 here, which is what the never_answered
            // figure is counted from.
            t_.per_client.push_back(c.requests);
        }
        ::close(ep_);
    }

    // To be read only after the thread in run() has been joined, since nothing guards it.
    Totals& totals() { return t_; }

  private:
    // Starts a handshake and watches for writability only. started stays 0 until the request is
    // sent, so time spent connecting counts neither as latency nor towards the 2 s timeout.
    void connect(std::size_t i) {
        Client& c = clients_[i];
        c.fd = open_socket();
        if (c.fd < 0) {
            ++t_.connect_err;
            // No socket exists, so no event will come; the periodic check in run() retries once
            // retry_at has passed.
            c.retry_at = now_ns() + 10'000'000;
            return;
        }
        c.connecting = true;
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = i;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    }

    // Closes the connection; it is opened again after delay_ns.
    void drop(std::size_t i, std::int64_t delay_ns) {
        Client& c = clients_[i];
        ::close(c.fd);
        // Closing the descriptor also takes it out of the epoll set. The -1 is what makes run()
        // consider the client for reopening.
        c.fd = -1;
        c.started = 0;
        c.retry_at = now_ns() + delay_ns;
    }

    void watch(std::size_t i, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = i;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, clients_[i].fd, &ev);
    }

    void send_request(std::size_t i) {
        Client& c = clients_[i];
        c.sent = 0;
        c.in_head = true;
        c.head.clear();
        c.timed_out = false;
        // Taken before the first byte is written, so the latency covers sending as well as waiting
        // for the answer.
        c.started = now_ns();
        watch(i, EPOLLIN);
        write_more(i);
    }

    // Sends from where the last call stopped, so it can be called again for the same request after
    // a full socket buffer.
    void write_more(std::size_t i) {
        Client& c = clients_[i];
        while (c.sent < g_request.size()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole process.
            ssize_t w = ::send(c.fd, g_request.data() + c.sent, g_request.size() - c.sent, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN) {
                    // The rest goes out when run() sees EPOLLOUT. EPOLLIN stays on so that an
                    // early answer or a close is still noticed.
                    watch(i, EPOLLIN | EPOLLOUT);
                    return;
                }
                ++t_.write_err;
                drop(i, 0);
                return;
            }
            c.sent += static_cast<std::size_t>(w);
        }
        // EPOLLOUT has to go once everything is sent: epoll is level-triggered here, and a
        // writable socket would wake epoll_wait at once every time.
        watch(i, EPOLLIN);
    }

    // Makes one recv() per event. Whatever does not fit into buf is reported again, since the
    // events are level-triggered, so one busy connection cannot hold up the others.
    void read_some(std::size_t i, std::vector<char>& buf) {
        Client& c = clients_[i];
        ssize_t r = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (r < 0 && errno == EAGAIN) {
            return;
        }
        if (r <= 0) {
            // A body read to the close is complete; anything else is a
            // request the server dropped.
            if (!c.in_head && c.parsed.content_length == UINT64_MAX) {
                complete(i); // reopens the connection
            } else {
                ++t_.read_err;
                drop(i, 0);
                connect(i);
            }
            return;
        }
        std::string_view data(buf.data(), static_cast<std::size_t>(r));
        if (c.in_head) {
            // The blank line may be split between two reads, so the search steps back three bytes
            // into the old data. With 40 bytes already held it starts at 37, and the earlier part
            // is not scanned again.
            std::size_t from = c.head.size() < 3 ? 0 : c.head.size() - 3;
            c.head.append(data);
            std::size_t end = c.head.find("\r\n\r\n", from);
            if (end == std::string::npos) {
                // Limits what a server that never ends its head can make the client store.
                if (c.head.size() > 65536) {
                    ++t_.read_err;
                    drop(i, 0);
                }
                return;
            }
            if (!parse_head(std::string_view(c.head).substr(0, end + 4), c.parsed)) {
                ++t_.read_err;
                drop(i, 0);
                return;
            }
            c.in_head = false;
            c.body_left = c.parsed.content_length;
            // Bytes after the blank line already belong to the body. The view points into c.head,
            // which must not change until they have been counted.
            data = std::string_view(c.head).substr(end + 4);
        }
        if (c.parsed.content_length != UINT64_MAX) {
            // The minimum keeps the unsigned count from wrapping when more arrives than announced.
            // With a length of 1024 and 500 body bytes in the first read, 524 remain; a length of
            // 0 completes in the same call that read the head.
            c.body_left -= std::min<std::uint64_t>(c.body_left, data.size());
            if (c.body_left == 0) {
                complete(i);
            }
        }
    }

    void complete(std::size_t i) {
        Client& c = clients_[i];
        std::int64_t now = now_ns();
        // Answers that arrive after the end time are left out, so the counts belong to the
        // measured period only.
        if (now < end_) {
            ++t_.requests;
            ++c.requests;
            t_.latencies.push_back(now - c.started);
            // Statuses from 400 up are counted here; a redirect or a 304 is not.
            if (c.parsed.status >= 400) {
                ++t_.non2xx;
            }
        }
        c.started = 0;
        if (c.parsed.close) {
            drop(i, 0);
            // Reopened at once instead of at the next periodic check, so a server that closes
            // after each answer is not charged with that wait.
            connect(i);
        } else {
            send_request(i);
        }
    }

    // Never resized after construction: the index is the key stored in each epoll event, and the
    // methods hold references into it.
    std::vector<Client> clients_;
    std::int64_t end_;
    int ep_ = -1;
    Totals t_;
};

int run_keepalive(std::size_t conns, double seconds, std::size_t threads) {
    // No more threads than connections, so that none runs without a client, and at least one.
    threads = std::max<std::size_t>(1, std::min(threads, conns));
    std::int64_t start = now_ns();
    std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
    std::vector<KeepAliveThread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        // The remainder goes to the first threads: 10 connections on 4 threads become 3, 3, 2 and
        // 2.
        workers.emplace_back(conns / threads + (t < conns % threads ? 1 : 0), end);
    }
    std::vector<std::thread> running;
    // The lambdas keep references into workers, so the vector must not grow from here until the
    // threads are joined.
    for (auto& w : workers) {
        running.emplace_back([&w] { w.run(); });
    }
    for (auto& t : running) {
        t.join();
    }
    Totals all;
    for (auto& w : workers) {
        Totals& t = w.totals();
        all.requests += t.requests;
        all.connect_err += t.connect_err;
        all.read_err += t.read_err;
        all.write_err += t.write_err;
        all.non2xx += t.non2xx;
        all.timeouts += t.timeouts;
        all.latencies.insert(all.latencies.end(), t.latencies.begin(), t.latencies.end());
        all.per_client.insert(all.per_client.end(), t.per_client.begin(), t.per_client.end());
    }
    // Once sorted, the front is the minimum, the back the maximum and the element at size / 2 the
    // median; with an even count that is the upper of the two middle ones.
    std::sort(all.per_client.begin(), all.per_client.end());
    std::size_t never = static_cast<std::size_t>(std::count(all.per_client.begin(), all.per_client.end(), 0U));
    std::uint64_t p50 = percentile(all.latencies, 0.50);
    std::uint64_t p99 = percentile(all.latencies, 0.99);
    std::printf("RESULT %llu %lld %llu %llu %llu %llu %llu %zu %zu %llu %llu %llu %llu %llu\n",
                static_cast<unsigned long long>(all.requests), static_cast<long long>((end - start) / 1000),
                static_cast<unsigned long long>(all.connect_err), static_cast<unsigned long long>(all.read_err),
                static_cast<unsigned long long>(all.write_err), static_cast<unsigned long long>(all.non2xx),
                static_cast<unsigned long long>(all.timeouts), all.per_client.size() - never, never,
                static_cast<unsigned long long>(p50), static_cast<unsigned long long>(p99),
                static_cast<unsigned long long>(all.per_client.front()),
                static_cast<unsigned long long>(all.per_client[all.per_client.size() / 2]),
                static_cast<unsigned long long>(all.per_client.back()));
    return 0;
}

// ------------------------------------------------------------------ idle

// Waits for fd to become ready for events until the deadline; false on timeout.
bool wait_for(int fd, short events, std::int64_t deadline) {
    pollfd p{fd, events, 0};
    std::int64_t left = deadline - now_ns();
    if (left <= 0) {
        return false;
    }
    // poll() takes whole milliseconds, so the rest is rounded up: 0.4 ms becomes 1, not a 0 that
    // would return without waiting. A socket error or hang-up also gives true, so the caller still
    // has to check the socket.
    return ::poll(&p, 1, static_cast<int>(left / 1'000'000 + 1)) > 0;
}

// One request on a new connection; the latency in ns, -1 on timeout, -2 on error.
std::int64_t probe(std::int64_t timeout_ns) {
    // The clock starts before the connect, so unlike a keepalive latency this one includes the
    // handshake. One deadline covers connecting and reading together.
    std::int64_t start = now_ns();
    std::int64_t deadline = start + timeout_ns;
    int fd = open_socket();
    if (fd < 0) {
        return -2;
    }
    // Closes the socket on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!wait_for(fd, POLLOUT, deadline)) {
        return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // The request has to fit into the new socket's buffer in one call; a partial send is treated
    // as an error.
    if (err != 0 || ::send(fd, g_request.data(), g_request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(g_request.size())) {
        return -2;
    }
    std::string got;
    char buf[16384];
    Head head;
    std::size_t head_end = std::string::npos;
    while (true) {
        if (!wait_for(fd, POLLIN, deadline)) {
            return -1;
        }
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EAGAIN) {
            continue;
        }
        if (r <= 0) {
            // A close is a valid end only for an answer without a length whose head is complete;
            // otherwise the answer was cut off.
            return head_end != std::string::npos && head.content_length == UINT64_MAX ? now_ns() - start : -2;
        }
        got.append(buf, static_cast<std::size_t>(r));
        if (head_end == std::string::npos) {
            head_end = got.find("\r\n\r\n");
            if (head_end == std::string::npos) {
                continue;
            }
            if (!parse_head(std::string_view(got).substr(0, head_end + 4), head)) {
                return -2;
            }
        }
        // The 4 is the blank line: with head_end at 196 and 1224 bytes received, 1024 bytes of
        // body are there.
        if (head.content_length != UINT64_MAX && got.size() - head_end - 4 >= head.content_length) {
            return now_ns() - start;
        }
    }
}

// Adds up the VmRSS lines of the listed processes. An empty list gives 0, and a process whose
// status cannot be read adds nothing. Memory shared between the processes is counted once for each
// of them.
std::uint64_t rss_kib(const std::string& pids) {
    std::uint64_t sum = 0;
    std::stringstream list(pids);
    std::string pid;
    while (std::getline(list, pid, ',')) {
        std::ifstream status("/proc/" + pid + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                sum += std::strtoull(line.c_str() + 6, nullptr, 10);
            }
        }
    }
    return sum;
}

int run_idle(std::size_t idle, const std::string& mode, std::size_t probes, double hold, const std::string& pids) {
    // fds, state and the key in each epoll event share one index per connection; -1 marks a socket
    // that could not be opened.
    std::vector<int> fds(idle, -1);
    std::vector<char> state(idle, 0); // 0 connecting, 1 connected, 2 failed, 3 answered
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::size_t opened = 0, pending = 0, connected = 0, failed = 0;
    std::vector<epoll_event> events(1024);
    // At most 256 handshakes at a time, so that a listen backlog of 128 or more
    // does not drop SYNs and turn the opening into retransmission waits.
    auto after = [](double seconds) { return now_ns() + static_cast<std::int64_t>(seconds * 1e9); };
    // A hold of 1 s still allows 5 s for opening, and a hold of 3 s allows 12 s.
    std::int64_t deadline = after(std::max(5.0, 4 * hold));
    while ((opened < idle || pending > 0) && now_ns() < deadline) {
        while (opened < idle && pending < 256) {
            int fd = open_socket();
            if (fd < 0) {
                state[opened] = 2;
                ++failed;
            } else {
                fds[opened] = fd;
                epoll_event ev{};
                ev.events = EPOLLOUT;
                ev.data.u64 = opened;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                ++pending;
            }
            // Advances after a failure too, so a socket that cannot be opened is skipped and not
            // tried again.
            ++opened;
        }
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int e = 0; e < n; ++e) {
            std::size_t i = events[e].data.u64;
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len);
            ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
            // The socket was just taken out of the epoll set, so each handshake lowers pending
            // once; left in, it would stay writable and be reported again.
            --pending;
            if (err != 0) {
                state[i] = 2;
                ++failed;
            } else {
                state[i] = 1;
                ++connected;
            }
        }
    }
    std::size_t answered = 0;
    if (mode == "request") {
        // One request on each connection, then the answers, for a while.
        std::vector<std::string> heads(idle);
        // UINT64_MAX means that the head is not complete yet; after that it holds the body bytes
        // still to come.
        std::vector<std::uint64_t> left(idle, UINT64_MAX);
        for (std::size_t i = 0; i < idle; ++i) {
            if (state[i] != 1) {
                continue;
            }
            // A connection whose send fails is not watched, so it cannot count as answered, but it
            // stays open for the count at the end.
            if (::send(fds[i], g_request.data(), g_request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(g_request.size())) {
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        }
        char buf[16384];
        deadline = after(std::max(2.0, 2 * hold));
        // A connection that closes early or gives no length keeps answered below connected, and
        // the loop then runs to its deadline.
        while (answered < connected && now_ns() < deadline) {
            int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
            for (int e = 0; e < n; ++e) {
                std::size_t i = events[e].data.u64;
                ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
                if (r < 0 && errno == EAGAIN) {
                    continue;
                }
                if (r <= 0) {
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                    continue;
                }
                std::string_view data(buf, static_cast<std::size_t>(r));
                if (left[i] == UINT64_MAX) {
                    heads[i].append(data);
                    std::size_t end = heads[i].find("\r\n\r\n");
                    Head h;
                    if (end == std::string::npos) {
                        continue;
                    }
                    if (!parse_head(std::string_view(heads[i]).substr(0, end + 4), h) || h.content_length == UINT64_MAX) {
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                        continue;
                    }
                    left[i] = h.content_length;
                    data = std::string_view(heads[i]).substr(end + 4);
                }
                left[i] -= std::min<std::uint64_t>(left[i], data.size());
                if (left[i] == 0) {
                    state[i] = 3;
                    ++answered;
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                    // The swap releases the memory, which clear() would keep; with many idle
                    // connections that adds up.
                    std::string().swap(heads[i]);
                }
            }
        }
    }
    std::vector<std::int64_t> latencies;
    std::size_t timeouts = 0, done = 0;
    // Stops after five timeouts in total, so an unresponsive server costs about 5 s and not one
    // second per probe. Errors (-2) count neither as done nor as timeouts.
    for (std::size_t i = 0; i < probes && timeouts < 5; ++i) {
        std::int64_t ns = probe(1'000'000'000);
        if (ns == -1) {
            ++timeouts;
        } else if (ns >= 0) {
            ++done;
            latencies.push_back(ns);
        }
    }
    // Read while the idle connections are still held, so the figure includes what they cost the
    // server.
    std::uint64_t rss = rss_kib(pids);
    std::this_thread::sleep_for(std::chrono::duration<double>(hold));
    std::size_t open = 0;
    for (std::size_t i = 0; i < idle; ++i) {
        if (fds[i] < 0 || state[i] == 2) {
            continue;
        }
        char byte;
        // Peeks without waiting: EAGAIN means open and quiet, and unread data also counts as open.
        // 0 means the server closed the connection, and any other error means it is gone.
        ssize_t r = ::recv(fds[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if ((r < 0 && errno == EAGAIN) || r > 0) {
            ++open;
        }
    }
    for (int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::close(ep);
    std::uint64_t p50 = percentile(latencies, 0.50);
    std::uint64_t p99 = percentile(latencies, 0.99);
    std::printf("RESULT %zu %zu %zu %zu %zu %zu %llu %llu %llu %zu\n", idle, connected, failed, answered, done,
                timeouts, static_cast<unsigned long long>(p50), static_cast<unsigned long long>(p99),
                static_cast<unsigned long long>(rss), open);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: conn_load keepalive HOST PORT PATH CONNECTIONS SECONDS THREADS\n"
                         "       conn_load idle HOST PORT PATH IDLE silent|request PROBES HOLD_SECONDS [PIDS]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        return usage();
    }
    std::string cmd = argv[1];
    g_addr.sin_family = AF_INET;
    g_addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
    // Accepts a numeric IPv4 address only; a host name ends in the usage message.
    if (::inet_pton(AF_INET, argv[2], &g_addr.sin_addr) != 1) {
        return usage();
    }
    g_request = std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: " + argv[2] + ":" + argv[3] +
                "\r\nConnection: keep-alive\r\n\r\n";
    if (cmd == "keepalive" && argc == 8) {
        return run_keepalive(std::strtoull(argv[5], nullptr, 10), std::atof(argv[6]),
                             std::strtoull(argv[7], nullptr, 10));
    }
    if (cmd == "idle" && (argc == 9 || argc == 10)) {
        std::string mode = argv[6];
        if (mode != "silent" && mode != "request") {
            return usage();
        }
        return run_idle(std::strtoull(argv[5], nullptr, 10), mode, std::strtoull(argv[7], nullptr, 10),
                        std::atof(argv[8]), argc == 10 ? argv[9] : "");
    }
    return usage();
}
