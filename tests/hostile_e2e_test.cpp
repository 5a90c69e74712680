// Hostile clients against the real binary: path traversal in every encoding,
// oversized request heads, connection churn and resets, racing writers,
// garbage, and clients that trickle one byte per second. Each test states the
// sound outcome and checks it from outside: answers on the wire, the files
// around the root, the server's descriptors and memory in /proc.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace brenvale::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Wire helpers

// "404" from "HTTP/1.1 404 NOT FOUND\r\n...", "" when there is no status line.
std::string status_of(std::string_view response) {
    if (response.size() < 12 || response.substr(0, 9) != "HTTP/1.1 ")
        return "";
    return std::string(response.substr(9, 3));
}

std::string body_of(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

void reset_on_close(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Requests over one kept-alive connection, reading each answer by its framing
// (a HEAD answer ends with its head). When the server has closed the
// connection, the request is sent again once on a new one, so an answer
// missing from a fresh connection means the server dropped the request.
class Conversation {
public:
    explicit Conversation(std::uint16_t port) : port_(port) {}

    std::string ask(const std::string& request, bool head_only) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!client_) {
                client_ = std::make_unique<Client>(port_);
                answered_ = 0;
            }
            bool fresh = answered_ == 0;
            std::string response;
            if (client_->try_send(request))
                response = client_->read_response(20s, head_only);
            if (!response.empty()) {
                ++answered_;
                return response;
            }
            client_.reset();
            if (fresh)
                return "";
        }
        return "";
    }

private:
    std::uint16_t port_;
    std::unique_ptr<Client> client_;
    int answered_ = 0;
};

// Runs fn(t, i) for every i in [0, count), spread over `threads` threads
// numbered t. A client that cannot even connect fails the test, not the
// program.
void parallel_for(std::size_t count, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& fn) {
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            try {
                for (std::size_t i = t; i < count; i += threads)
                    fn(t, i);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "client thread " << t << ": " << e.what();
            }
        });
}

// ---------------------------------------------------------------------------
// The server process seen through /proc

std::string proc_status_field(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(field.size() + 1);
    return "";
}

// Resident set size (or its peak, "VmHWM") in KiB.
long memory_kib(int pid, const std::string& field = "VmRSS") {
    std::string value = proc_status_field(pid, field);
    std::size_t digit = value.find_first_of("0123456789");
    return digit == std::string::npos ? -1 : std::stol(value.substr(digit));
}

// Not ended: a zombie ("Z") still answers kill(pid, 0).
bool alive(int pid) {
    std::string state = proc_status_field(pid, "State");
    std::size_t code = state.find_first_not_of(" \t");
    return code != std::string::npos && state[code] != 'Z' && state[code] != 'X';
}

long open_fds(int pid) {
    std::error_code ec;
    long n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// Whether the server holds a descriptor of a file under `root`: a served file
// is kept open for up to 2 s after its last request.
bool holds_served_file(int pid, const std::string& root) {
    std::error_code ec;
    const std::string under = fs::weakly_canonical(root, ec).string() + "/";
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec).string().starts_with(under))
            return true;
    }
    return false;
}

// The server's descriptor count once the connections of earlier requests
// have closed and the files they were served have been let go: the count
// seen twice in a row, 100 ms apart, with no file under `root` open.
long quiet_fds(int pid, const std::string& root) {
    long n = open_fds(pid);
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        long m = open_fds(pid);
        if (m == n && !holds_served_file(pid, root))
            break;
        n = m;
    }
    return n;
}

// Polls until the server holds `baseline` descriptors or `timeout` passes;
// returns the last count seen.
long wait_for_fds(int pid, long baseline, std::chrono::seconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    long n = open_fds(pid);
    while (n != baseline && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        n = open_fds(pid);
    }
    return n;
}

// The server is up and serves an ordinary request for /a.txt holding "A".
void expect_serves_normally(const ServerProcess& server, const std::string& context) {
    EXPECT_TRUE(alive(server.pid())) << context << "\n" << server.err().substr(0, 2000);
    Reply r = ask_once(server.port(), "GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(r.bytes), "200") << context << ": " << r.bytes;
    EXPECT_EQ(body_of(r.bytes), "A") << context;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// ---------------------------------------------------------------------------
// Traversal

constexpr std::string_view kMarker = "5b1e9c"; // in every sentinel's content and name
const std::string kSentinelContent = "SENTINEL-" + std::string(kMarker) + "\n";

// Old enough that any read under relatime (or strictatime) moves the access time.
constexpr timespec kOldTime{1'000'000'000, 0};

void set_old_times(const std::string& path) {
    const timespec times[2] = {kOldTime, kOldTime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct FileState {
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec atime{};
    timespec ctime{};
};

FileState state_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_size, st.st_mtim, st.st_atim, st.st_ctim};
}

bool same_time(timespec a, timespec b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void expect_unchanged(const std::string& what, const FileState& before, const FileState& after) {
    EXPECT_EQ(before.inode, after.inode) << what << " replaced";
    EXPECT_EQ(before.size, after.size) << what << " resized";
    EXPECT_TRUE(same_time(before.mtime, after.mtime)) << what << " modified";
    EXPECT_TRUE(same_time(before.atime, after.atime)) << what << " read";
    EXPECT_TRUE(same_time(before.ctime, after.ctime)) << what << " changed";
}

// Every name under `dir`, except the subtree `skip`.
std::set<std::string> tree_except(const std::string& dir, const std::string& skip) {
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        names.insert(it->path().string());
    }
    return names;
}

std::vector<std::string> components(const std::string& absolute) {
    std::vector<std::string> parts;
    for (const auto& part : fs::path(absolute).relative_path())
        parts.push_back(part.string());
    return parts;
}

// Bytes outside [A-Za-z0-9._-] escaped, so a temporary path travels as is.
std::string escape_component(const std::string& part) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : part) {
        auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '.' || c == '_' || c == '-') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

struct TraversalCase {
    std::string method;
    std::string target;
};

// Every combination of the encodings of ".." and "/", climbing 1 to 8 levels
// from the root (and 2 to 8 from a directory under it) and descending again
// to a sentinel of `outer`, so each target would reach the sentinel if its
// dots were taken as "..".
std::vector<std::string> traversal_targets(const std::string& root, const std::string& outer) {
    const std::string dot_forms[] = {"..", "%2e%2e", ".%2e", "%2e.", "%252e%252e", "%c0%ae%c0%ae"};
    const std::string separator_forms[] = {"/", "%2f", "%5c", "\\"};
    const std::vector<std::vector<std::string>> names = {{"sentinel.txt"}, {"sentinel_dir", ""}, {"planted.txt"}};
    const std::string suffixes[] = {"", "%00", "%00.html"};
    const std::vector<std::string> root_parts = components(root);
    const std::vector<std::string> outer_parts = components(outer);
    std::vector<std::string> targets;
    for (const std::vector<std::string>& lead : {std::vector<std::string>{}, std::vector<std::string>{"sub"}})
        for (std::size_t depth = lead.size() + 1; depth <= 8; ++depth)
            for (const std::string& dots : dot_forms)
                for (const std::string& sep : separator_forms)
                    for (const auto& name : names)
                        for (const std::string& suffix : suffixes) {
                            std::size_t start = root_parts.size() + lead.size();
                            std::size_t reached = start > depth ? start - depth : 0;
                            std::string t = "/";
                            for (const std::string& part : lead)
                                t += part + sep;
                            for (std::size_t i = 0; i < depth; ++i)
                                t += dots + sep;
                            for (std::size_t i = reached; i < outer_parts.size(); ++i)
                                t += escape_component(outer_parts[i]) + sep;
                            for (std::size_t i = 0; i < name.size(); ++i)
                                t += (i ? sep : "") + name[i];
                            targets.push_back(t + suffix);
                        }
    return targets;
}

TEST(TraversalTest, NoEncodingOfDotDotReadsWritesOrRemovesOutsideTheRoot) {
    TempDir temp;
    const std::string outer = fs::canonical(temp.path()).string();
    const std::string root = outer + "/root";
    fs::create_directories(root + "/sub");
    std::ofstream(root + "/a.txt") << "A";
    std::ofstream(root + "/control.txt") << "control";
    std::ofstream(outer + "/sentinel.txt") << kSentinelContent;
    fs::create_directories(outer + "/sentinel_dir");
    const std::string inside = outer + "/sentinel_dir/inside-" + std::string(kMarker) + ".txt";
    std::ofstream(inside) << kSentinelContent;
    const std::set<std::string> tree_before = tree_except(outer, root);
    for (const std::string& path : {outer + "/sentinel.txt", inside, outer + "/sentinel_dir", root + "/control.txt"})
        set_old_times(path);
    const FileState file_before = state_of(outer + "/sentinel.txt");
    const FileState dir_before = state_of(outer + "/sentinel_dir");
    const FileState inside_before = state_of(inside);
    const FileState outer_before = state_of(outer);

    ServerProcess server({{"-k", "60"}, {}, root});
    const std::vector<std::string> targets = traversal_targets(root, outer);
    std::vector<TraversalCase> cases;
    for (const char* method : {"GET", "HEAD", "DELETE"})
        for (const std::string& t : targets)
            cases.push_back({method, t});

    std::mutex mutex;
    std::map<std::string, int> outcomes; // "{method} {status or 'dropped'}" -> count
    std::vector<std::string> faults;
    auto record = [&](const TraversalCase& c, const std::string& response) {
        std::string status = status_of(response);
        std::string fault;
        if (!response.empty() && status.empty())
            fault = "unframed answer";
        else if (response.find(kMarker) != std::string::npos)
            fault = "sentinel in the answer";
        else if (c.method != "POST" && status.starts_with("2"))
            fault = "success outside the root";
        std::scoped_lock lock(mutex);
        ++outcomes[c.method + " " + (status.empty() ? "dropped" : status)];
        if (!fault.empty() && faults.size() < 20)
            faults.push_back(fault + ": " + c.method + " " + c.target + " -> " + response.substr(0, 200));
    };

    const auto start = Clock::now();
    constexpr std::size_t kThreads = 8;
    std::vector<std::unique_ptr<Conversation>> conversations;
    for (std::size_t t = 0; t < kThreads; ++t)
        conversations.push_back(std::make_unique<Conversation>(server.port()));
    // GET, HEAD and DELETE over kept-alive connections: any framing error
    // (a HEAD answer carrying a body) shows as an unframed next answer.
    parallel_for(cases.size(), kThreads, [&](std::size_t t, std::size_t i) {
        const TraversalCase& c = cases[i];
        std::string request = c.method + " " + c.target + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
        record(c, conversations[t]->ask(request, c.method == "HEAD"));
    });
    // POST with a body, one connection each: the unread body of a refused
    // upload would otherwise be read as the next request.
    const std::string planted = "PLANTED";
    parallel_for(targets.size(), kThreads, [&](std::size_t, std::size_t i) {
        TraversalCase c{"POST", targets[i]};
        Reply r = ask_once(server.port(), "POST " + c.target + " HTTP/1.1\r\nContent-Length: " +
                                              std::to_string(planted.size()) + "\r\n\r\n" + planted);
        record(c, r.bytes);
    });
    const auto elapsed = Clock::now() - start;
    const std::size_t requests = cases.size() + targets.size();

    for (const std::string& f : faults)
        ADD_FAILURE() << f;
    // Nothing outside the root was read, written, replaced or removed.
    expect_unchanged("sentinel.txt", file_before, state_of(outer + "/sentinel.txt"));
    expect_unchanged("sentinel_dir", dir_before, state_of(outer + "/sentinel_dir"));
    expect_unchanged("sentinel_dir/inside", inside_before, state_of(inside));
    EXPECT_TRUE(same_time(outer_before.mtime, state_of(outer).mtime)) << "a name was added or removed next to the root";
    EXPECT_EQ(tree_except(outer, root), tree_before);
    EXPECT_EQ(temp.read("sentinel.txt"), kSentinelContent);
    EXPECT_EQ(temp.read("sentinel_dir/inside-" + std::string(kMarker) + ".txt"), kSentinelContent);
    expect_serves_normally(server, "after the traversal requests");

    // The access-time comparison above has teeth only where reads move the
    // access time; a read of the control file inside the root shows whether
    // they do on this file system.
    const FileState control_before = state_of(root + "/control.txt");
    EXPECT_EQ(status_of(ask_once(server.port(), "GET /control.txt HTTP/1.1\r\n\r\n").bytes), "200");
    const bool atime_moves = !same_time(control_before.atime, state_of(root + "/control.txt").atime);

    std::cout << "[ figures  ] traversal: " << requests << " requests (" << targets.size()
              << " targets x GET, HEAD, DELETE, POST) in " << seconds(elapsed)
              << " s; reads move atime here: " << (atime_moves ? "yes" : "no") << "\n[ figures  ] outcomes:";
    for (const auto& [what, count] : outcomes)
        std::cout << " " << what << "=" << count;
    std::cout << std::endl;
}

// ---------------------------------------------------------------------------
// Oversized heads

const std::string kRequestLine = "GET /a.txt HTTP/1.1\r\n";

// A request line of exactly `size` bytes (CRLF included) for /a.txt.
std::string request_line_of(std::size_t size) {
    const std::string front = "GET /a.txt?pad=";
    const std::string back = " HTTP/1.1\r\n";
    return front + std::string(size - front.size() - back.size(), 'p') + back;
}

// A header line of exactly `size` bytes (CRLF included).
std::string header_line_of(std::size_t size) {
    return "X-Pad: " + std::string(size - 9, 'h') + "\r\n";
}

// A whole head of exactly `size` bytes made of header lines of at most
// `line` bytes.
std::string head_of(std::size_t size, std::size_t line) {
    std::string head = kRequestLine;
    std::size_t left = size - head.size() - 2;
    while (left > 0) {
        // Full lines while a valid last line remains, then at most two shorter ones.
        std::size_t n = left >= line + 16 ? line : left > line ? left / 2 : left;
        head += header_line_of(n);
        left -= n;
    }
    return head + "\r\n";
}

std::string header_lines(std::size_t count) {
    std::string head = kRequestLine;
    for (std::size_t i = 0; i < count; ++i)
        head += "X-H" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
}

struct OversizedCase {
    const char* what;
    std::string request;
    bool answered;
};

std::vector<OversizedCase> oversized_cases() {
    return {
        {"request line of 8192 bytes", request_line_of(8192) + "\r\n", true},
        {"request line of 8193 bytes", request_line_of(8193) + "\r\n", false},
        {"request line of 1 MiB without LF", "GET /" + std::string(1 << 20, 'x'), false},
        {"header line of 8192 bytes", kRequestLine + header_line_of(8192) + "\r\n", true},
        {"header line of 8193 bytes", kRequestLine + header_line_of(8193) + "\r\n", false},
        {"head of 65536 bytes", head_of(65536, 8000), true},
        {"head of 65537 bytes", head_of(65537, 8000), false},
        {"head of 1 MiB in 8 KiB lines", head_of(1 << 20, 8192), false},
        {"100 header lines", header_lines(100), true},
        {"101 header lines", header_lines(101), false},
        {"flood of 100000 header lines", header_lines(100000), false},
    };
}

TEST(OversizedHeadTest, DroppedUnansweredBeyondTheBoundsAnsweredWithin) {
    ServerProcess server;
    server.root().write("a.txt", "A");
    for (const OversizedCase& c : oversized_cases()) {
        Client client(server.port());
        (void)client.try_send(c.request);
        Reply r = client.read_until_close();
        EXPECT_TRUE(r.closed) << c.what;
        if (c.answered) {
            EXPECT_EQ(status_of(r.bytes), "200") << c.what;
            EXPECT_EQ(body_of(r.bytes), "A") << c.what;
        } else {
            EXPECT_EQ(r.bytes, "") << c.what;
        }
    }
    expect_serves_normally(server, "after the oversized heads");
}

// 100 clients with oversized heads at once, on as many workers, so that every
// one of them is being parsed at the same time. The growth is measured from
// memory taken after a first wave of 100 heads within the bounds (answered),
// which grow through the same blocks: that wave leaves the loops' allocator
// caches, the head memory's kept blocks and, in a sanitizer build, the
// sanitizer's shadow and per-thread state in place, so that what the
// oversized waves add is what dropping them costs, in every build.
TEST(OversizedHeadTest, HundredClientsAtOnceKeepMemoryBounded) {
    ServerProcess server({{"-n", "100"}});
    server.root().write("a.txt", "A");
    std::vector<OversizedCase> dropped, answered;
    for (OversizedCase& c : oversized_cases())
        (c.answered ? answered : dropped).push_back(std::move(c));

    // Sends every client its request at once; counts the replies `counted` accepts.
    auto wave = [&](auto request_of, auto counted) {
        std::atomic<int> count = 0;
        std::vector<std::jthread> clients;
        for (std::size_t i = 0; i < 100; ++i)
            clients.emplace_back([&, i] {
                Client client(server.port());
                (void)client.try_send(request_of(i));
                Reply r = client.read_until_close(60s);
                if (counted(r))
                    ++count;
            });
        clients.clear();
        return count.load();
    };
    auto oversized = [&](std::size_t i) -> const std::string& { return dropped[i % dropped.size()].request; };
    auto unanswered_close = [](const Reply& r) { return r.closed && r.bytes.empty(); };
    auto within = [&](std::size_t i) -> const std::string& { return answered[i % answered.size()].request; };
    auto served = [](const Reply& r) { return status_of(r.bytes) == "200" && body_of(r.bytes) == "A"; };

    expect_serves_normally(server, "before the waves");
    const long started = memory_kib(server.pid());
    EXPECT_EQ(wave(within, served), 100);
    const long before = memory_kib(server.pid());
    const int first = wave(oversized, unanswered_close);
    const long after_first = memory_kib(server.pid());
    const int second = wave(oversized, unanswered_close);
    const long after_second = memory_kib(server.pid());
    const long peak = memory_kib(server.pid(), "VmHWM");

    EXPECT_EQ(first, 100);
    EXPECT_EQ(second, 100);
    ASSERT_GT(started, 0);
    ASSERT_GT(before, 0);
    EXPECT_LT(after_first - before, 64 * 1024) << "KiB";
    EXPECT_LT(after_second - before, 64 * 1024) << "KiB";
    expect_serves_normally(server, "after the waves");
    std::cout << "[ figures  ] VmRSS started " << started << " KiB, after 100 heads within the bounds " << before
              << " KiB, after 100 oversized heads " << after_first << " KiB, after 100 more " << after_second
              << " KiB, peak (VmHWM) " << peak << " KiB" << std::endl;
}

// ---------------------------------------------------------------------------
// Generated pages

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// 16 clients at once ask for the index page of a directory of 100,000 files
// (a page of about 10 MB each). The server's peak memory stays within a few
// pages per request, and what the pages took is given back once they are
// sent.
TEST(IndexPageMemoryTest, SixteenConcurrentHugeIndexPagesStayBoundedAndAreGivenBack) {
    constexpr int kEntries = 100'000;
    constexpr int kClients = 16;
    ServerProcess server({{"-n", std::to_string(kClients)}});
    server.root().write("a.txt", "A");
    const std::string dir = server.root().at("big");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < kEntries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/entry-%06d.txt", i);
        const int fd = ::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    expect_serves_normally(server, "before the pages");
    const long start = memory_kib(server.pid());
    ASSERT_GT(start, 0);

    std::vector<std::size_t> sizes(kClients);
    std::vector<std::string> tails(kClients);
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&, i] {
                // A sanitizer build on two loaded CPUs takes many seconds
                // for sixteen such pages: wait for the close, not a clock.
                Client client(server.port());
                client.send("GET /big HTTP/1.1\r\n\r\n");
                std::string response = client.read_all(120s);
                std::size_t head_end = response.find("\r\n\r\n");
                if (head_end == std::string::npos || !response.starts_with("HTTP/1.1 200 OK\r\n"))
                    return;
                sizes[static_cast<std::size_t>(i)] = response.size() - head_end - 4;
                tails[static_cast<std::size_t>(i)] = response.substr(response.size() - 120);
            });
    }
    const long peak = memory_kib(server.pid(), "VmHWM");
    // Polled: the process gives memory back as the last pages are freed.
    long after = memory_kib(server.pid());
    const auto deadline = Clock::now() + 5s;
    while (after - start >= 50 * 1024 && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        after = memory_kib(server.pid());
    }

    for (int i = 0; i < kClients; ++i) {
        EXPECT_GT(sizes[static_cast<std::size_t>(i)], 100u * kEntries) << "client " << i;
        EXPECT_EQ(sizes[static_cast<std::size_t>(i)], sizes[0]) << "client " << i;
        EXPECT_TRUE(tails[static_cast<std::size_t>(i)].ends_with(
            "entry-099999.txt</a></td><td>0 bytes</td></tr></table></body></html>"))
            << "client " << i << ": " << tails[static_cast<std::size_t>(i)];
    }
    // A sanitizer's allocator keeps freed blocks in quarantine and adds
    // shadow memory: the bounds hold for the allocator the server runs with.
    if (!kSanitizerBuild) {
        EXPECT_LT(peak, 400 * 1024) << "KiB";
        EXPECT_LT(after - start, 50 * 1024) << "KiB";
    }
    expect_serves_normally(server, "after the pages");
    std::cout << "[ figures  ] " << kClients << " index pages of " << kEntries << " entries (" << sizes[0]
              << " bytes each): VmRSS at start " << start << " KiB, peak (VmHWM) " << peak << " KiB, afterwards "
              << after << " KiB" << std::endl;
}

// ---------------------------------------------------------------------------
// Descriptors under churn

TEST(ConnectionChurnTest, DescriptorsReturnToBaselineAfterTenThousandConnectCloseCycles) {
    ServerProcess server;
    server.root().write("a.txt", "A");
    expect_serves_normally(server, "warm-up");
    const long baseline = quiet_fds(server.pid(), server.root().path());
    ASSERT_GT(baseline, 0);

    std::atomic<bool> done = false;
    std::atomic<long> peak = baseline;
    std::jthread sampler([&] {
        while (!done) {
            long n = open_fds(server.pid());
            if (n > peak)
                peak = n;
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto start = Clock::now();
    int connected = 0;
    // Pacing the client, 100 connections at a time, keeps the listen backlog
    // from overflowing however the system caps it: a dropped SYN costs a
    // second of retransmission, and a loaded machine would make the run time
    // erratic. The listener
    // accepts in order, so once a request sent after a batch is answered,
    // the whole batch has been taken.
    auto logged_lines = [&] {
        std::string err = server.err();
        return std::count(err.begin(), err.end(), '\n');
    };
    const auto lines_before = logged_lines();
    for (int batch = 1; batch <= 100; ++batch) {
        for (int i = 0; i < 100; ++i) {
            Client c(server.port());
            ++connected;
        }
        Reply r = ask_once(server.port(), "GET /a.txt HTTP/1.1\r\n\r\n");
        ASSERT_EQ(status_of(r.bytes), "200") << "after batch " << batch;
    }
    const auto elapsed = Clock::now() - start;
    const long settled = wait_for_fds(server.pid(), baseline);
    const auto settle = Clock::now() - start - elapsed;
    done = true;

    EXPECT_EQ(connected, 10000);
    EXPECT_EQ(settled, baseline);
    // A connection closed before its first byte is no error.
    EXPECT_EQ(logged_lines(), lines_before) << server.err().substr(0, 2000);
    expect_serves_normally(server, "after 10000 connect-close cycles");
    std::cout << "[ figures  ] 10000 connect-close cycles in " << seconds(elapsed) << " s; descriptors baseline "
              << baseline << ", peak " << peak << ", back to " << settled << " " << seconds(settle)
              << " s after the last close" << std::endl;
}

TEST(ConnectionChurnTest, DescriptorsReturnToBaselineAfterThousandResetsMidDownload) {
    ServerProcess server;
    server.root().write("a.txt", "A");
    constexpr off_t kBig = 64 << 20;
    {
        os::UniqueFd fd(::open(server.root().at("big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::ftruncate(fd.get(), kBig), 0);
    }
    expect_serves_normally(server, "warm-up");
    const long baseline = quiet_fds(server.pid(), server.root().path());

    const auto start = Clock::now();
    std::atomic<int> mid_body = 0;
    parallel_for(1000, 16, [&](std::size_t, std::size_t) {
        Client c(server.port());
        c.send("GET /big.bin HTTP/1.1\r\n\r\n");
        std::string got = c.read_at_least(64 * 1024, 20s);
        // Only a reset before the end of the body counts.
        if (got.starts_with("HTTP/1.1 200 OK") && got.size() >= 64 * 1024 &&
            got.size() < static_cast<std::size_t>(kBig))
            ++mid_body;
        reset_on_close(c.fd());
        c.close();
    });
    const auto elapsed = Clock::now() - start;
    const long settled = wait_for_fds(server.pid(), baseline);

    EXPECT_EQ(mid_body, 1000);
    EXPECT_EQ(settled, baseline);
    expect_serves_normally(server, "after 1000 resets mid-download");
    Reply whole = ask_once(server.port(), "HEAD /big.bin HTTP/1.1\r\n\r\n");
    EXPECT_NE(whole.bytes.find("Content-Length: " + std::to_string(kBig)), std::string::npos) << whole.bytes;
    std::map<std::string, int> logged; // the request lines of the downloads, by status
    std::string out = server.out();
    for (std::size_t p = 0; (p = out.find("\nGET /big.bin ", p)) != std::string::npos; ++p)
        ++logged[out.substr(p + 14, out.find('\n', p + 1) - p - 14)];
    std::cout << "[ figures  ] 1000 resets mid-download of 64 MiB in " << seconds(elapsed)
              << " s; descriptors baseline " << baseline << ", back to " << settled << "; logged:";
    for (const auto& [line, count] : logged)
        std::cout << " '" << line << "' x" << count;
    std::cout << std::endl;
}

// ---------------------------------------------------------------------------
// Racing writers

// "race writer=W round=R len=N\n" followed by N copies of one byte per writer.
std::string race_content(std::size_t writer, std::size_t round, std::size_t n) {
    return "race writer=" + std::to_string(writer) + " round=" + std::to_string(round) + " len=" + std::to_string(n) +
           "\n" + std::string(n, static_cast<char>('a' + writer));
}

// Empty when `body` is one whole content of race_content, else what is wrong.
std::string check_race_content(const std::string& body) {
    std::size_t eol = body.find('\n');
    std::size_t w = body.find("writer=");
    std::size_t len = body.find(" len=");
    if (!body.starts_with("race ") || eol == std::string::npos || w == std::string::npos || len == std::string::npos ||
        len > eol)
        return "no header";
    std::size_t writer = std::stoul(body.substr(w + 7));
    std::size_t n = std::stoul(body.substr(len + 5));
    if (body.size() != eol + 1 + n)
        return "length " + std::to_string(body.size() - eol - 1) + " instead of " + std::to_string(n);
    if (body.find_first_not_of(static_cast<char>('a' + writer), eol + 1) != std::string::npos)
        return "foreign bytes";
    return "";
}

std::vector<std::string> upload_leftovers(const TempDir& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.path()))
        if (entry.path().filename().string().find(".upload-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

TEST(UploadRaceTest, ReadersSeeAWholeEarlierContentOrNotFound) {
    ServerProcess server;
    server.root().write("a.txt", "A");
    constexpr std::size_t kWriters = 6;
    constexpr std::size_t kRounds = 25;
    std::atomic<int> writers_left = kWriters;
    std::mutex mutex;
    std::vector<std::string> faults;
    std::map<std::string, int> counts;
    auto note = [&](const std::string& what, const std::string& fault) {
        std::scoped_lock lock(mutex);
        ++counts[what];
        if (!fault.empty() && faults.size() < 20)
            faults.push_back(what + ": " + fault);
    };

    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            std::mt19937 rng(static_cast<unsigned>(1000 + w));
            for (std::size_t round = 0; round < kRounds; ++round) {
                std::string content =
                    race_content(w, round, std::uniform_int_distribution<std::size_t>(0, 300000)(rng));
                Reply r = ask_once(server.port(), "POST /race.txt HTTP/1.1\r\nContent-Length: " +
                                                      std::to_string(content.size()) + "\r\n\r\n" + content);
                std::string status = status_of(r.bytes);
                note("POST " + status, status == "200" ? "" : r.bytes.substr(0, 100));
            }
            --writers_left;
        });
    // One deleter, pausing between its requests, so that readers find the
    // file present as well as absent.
    threads.emplace_back([&] {
        while (writers_left > 0) {
            std::string status = status_of(ask_once(server.port(), "DELETE /race.txt HTTP/1.1\r\n\r\n").bytes);
            note("DELETE " + status, status == "200" || status == "404" ? "" : "unexpected status");
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int g = 0; g < 4; ++g)
        threads.emplace_back([&] {
            while (writers_left > 0) {
                Reply r = ask_once(server.port(), "GET /race.txt HTTP/1.1\r\n\r\n");
                std::string status = status_of(r.bytes);
                if (status == "200")
                    note("GET 200", check_race_content(body_of(r.bytes)));
                else
                    note("GET " + status, status == "404" ? "" : "unexpected: " + r.bytes.substr(0, 100));
            }
        });
    threads.clear();

    for (const std::string& f : faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(counts["POST 200"], static_cast<int>(kWriters * kRounds));
    EXPECT_GT(counts["GET 200"], 0);
    EXPECT_EQ(upload_leftovers(server.root()), std::vector<std::string>{});
    std::cout << "[ figures  ] upload race:";
    for (const auto& [what, count] : counts)
        std::cout << " " << what << "=" << count;
    std::cout << std::endl;
}

TEST(UploadRaceTest, InterruptedUploadsLeaveThePreviousContent) {
    ServerProcess server;
    server.root().write("a.txt", "A");
    const std::string previous = race_content(0, 0, 50000);
    ASSERT_EQ(status_of(ask_once(server.port(), "POST /keep.txt HTTP/1.1\r\nContent-Length: " +
                                                    std::to_string(previous.size()) + "\r\n\r\n" + previous)
                            .bytes),
              "200");

    std::atomic<bool> uploading = true;
    std::atomic<int> reads = 0;
    std::vector<std::string> faults;
    std::mutex mutex;
    std::jthread reader([&] {
        while (uploading) {
            Reply r = ask_once(server.port(), "GET /keep.txt HTTP/1.1\r\n\r\n");
            ++reads;
            if (body_of(r.bytes) != previous) {
                std::scoped_lock lock(mutex);
                faults.push_back("GET /keep.txt: " + r.bytes.substr(0, 120));
            }
        }
    });
    // Each client announces 200000 bytes, sends part of them and goes away,
    // half of them with a normal close, half with a reset; the last few aim
    // at a name that does not exist yet.
    parallel_for(40, 8, [&](std::size_t, std::size_t i) {
        const std::string name = i < 36 ? "/keep.txt" : "/fresh.txt";
        Client c(server.port());
        std::string part = race_content(1, i, 200000).substr(0, 1000 + i * 4000);
        (void)c.try_send("POST " + name + " HTTP/1.1\r\nContent-Length: 200040\r\n\r\n" + part);
        if (i % 2)
            reset_on_close(c.fd());
        c.close();
    });
    // The server meets each end of stream on its own time: poll until it has
    // logged all 41 uploads (the first one and the 40 cut short).
    auto uploads_logged = [&] {
        std::string out = server.out();
        std::size_t n = 0;
        for (std::size_t p = 0; (p = out.find("\nPOST /", p)) != std::string::npos; ++p)
            ++n;
        return n;
    };
    const auto deadline = Clock::now() + 60s;
    while (uploads_logged() < 41 && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    uploading = false;
    reader.join();

    for (const std::string& f : faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(uploads_logged(), 41u) << server.out();
    EXPECT_EQ(upload_leftovers(server.root()), std::vector<std::string>{});
    EXPECT_EQ(server.root().read("keep.txt"), previous);
    EXPECT_FALSE(fs::exists(server.root().at("fresh.txt")));
    EXPECT_EQ(status_of(ask_once(server.port(), "GET /fresh.txt HTTP/1.1\r\n\r\n").bytes), "404");
    expect_serves_normally(server, "after the interrupted uploads");
    std::cout << "[ figures  ] 40 interrupted uploads, " << reads << " concurrent reads, all whole" << std::endl;
}

// ---------------------------------------------------------------------------
// Garbage

TEST(GarbageTest, SeededRandomBytesNeverStopTheServer) {
    ServerProcess server;
    server.root().write("a.txt", "A");
    constexpr std::size_t kSessions = 600;
    std::atomic<int> hung = 0;
    std::atomic<int> answered = 0;
    parallel_for(kSessions, 8, [&](std::size_t, std::size_t i) {
        std::mt19937 rng(static_cast<unsigned>(0x5eed + i));
        std::uniform_int_distribution<int> byte(0, 255);
        std::string bytes;
        // A third start as a real request and turn to garbage in the headers.
        if (i % 3 == 0)
            bytes = kRequestLine;
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, 4096)(rng);
        for (std::size_t k = 0; k < n; ++k)
            bytes += static_cast<char>(byte(rng));
        Reply r = ask_once(server.port(), bytes, true);
        if (!r.closed)
            ++hung;
        if (!r.bytes.empty())
            ++answered;
    });
    EXPECT_EQ(hung, 0);
    expect_serves_normally(server, "after random bytes");
    std::cout << "[ figures  ] " << kSessions << " random sessions (seeds 0x5eed+i), " << answered << " answered, "
              << hung << " left hanging" << std::endl;
}

TEST(GarbageTest, NulBytesAndBareCarriageReturnsInEveryField) {
    ServerProcess server;
    server.root().write("a.txt", "A");
    server.root().write("a", "TRUNCATED NAME"); // what a name cut at its NUL would open
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string request;
        std::string status; // "" = dropped unanswered
    };
    const Case cases[] = {
        {"NUL in the method", "G\0ET /a.txt HTTP/1.1\r\n\r\n"s, ""},
        {"NUL in the path", "GET /a\0.txt HTTP/1.1\r\n\r\n"s, "404"},
        {"escaped NUL in the path", "GET /a%00.txt HTTP/1.1\r\n\r\n"s, "404"},
        {"NUL ending the path", "GET /a\0 HTTP/1.1\r\n\r\n"s, "404"},
        {"NUL in the query", "GET /a.txt?x=\0 HTTP/1.1\r\n\r\n"s, "200"},
        {"NUL in the version", "GET /a.txt HTTP/1.1\0\r\n\r\n"s, "400"},
        {"NUL in a header name", "GET /a.txt HTTP/1.1\r\nHo\0st: x\r\n\r\n"s, "200"},
        {"NUL in a header value", "GET /a.txt HTTP/1.1\r\nHost: \0x\r\n\r\n"s, "400"},
        {"NUL in Range", "GET /a.txt HTTP/1.1\r\nRange: bytes=0-\0\r\n\r\n"s, "400"},
        {"NULs only", "\0\0\0\r\n\r\n"s, ""},
        {"NUL in a POST path", "POST /a\0.txt HTTP/1.1\r\nContent-Length: 1\r\n\r\nX"s, "404"},
        {"NUL in a DELETE path", "DELETE /a%00 HTTP/1.1\r\n\r\n"s, "404"},
        {"NUL in an upload body", "POST /nul.bin HTTP/1.1\r\nContent-Length: 3\r\n\r\nx\0y"s, "200"},
        {"bare CR line ends", "GET /a.txt HTTP/1.1\rHost: x\r\r"s, "200"},
        {"bare CR splitting the target", "GET /a.txt\r/x HTTP/1.1\r\n\r\n"s, "400"}, // "/x" is taken as the version
        {"bare CR inside a header", "GET /a.txt HTTP/1.1\r\nX: a\rb\r\n\r\n"s, "400"},
        {"CR LF CR LF CR", "\r\n\r\n\r"s, ""},
    };
    for (const Case& c : cases) {
        Reply r = ask_once(server.port(), c.request, true);
        EXPECT_TRUE(r.closed) << c.what;
        EXPECT_EQ(status_of(r.bytes), c.status) << c.what << ": " << r.bytes.substr(0, 200);
        if (c.status.empty()) {
            EXPECT_EQ(r.bytes, "") << c.what;
        }
        EXPECT_EQ(r.bytes.find("TRUNCATED NAME"), std::string::npos) << c.what;
        EXPECT_TRUE(alive(server.pid())) << c.what;
    }
    EXPECT_EQ(server.root().read("a"), "TRUNCATED NAME");
    EXPECT_EQ(server.root().read("nul.bin"), std::string("x\0y", 3));
    expect_serves_normally(server, "after NUL bytes and bare CRs");
}

// ---------------------------------------------------------------------------
// Slow clients

// Every worker held by a client that sends one byte per second: the design
// serves the next client once one of those connections ends, not before.
// As many trickling clients as workers: the trickled heads wait parked, so a
// normal client is answered at once.
TEST(SlowClientTest, NormalClientIsServedAtOnceBesideTricklingClients) {
    constexpr int kWorkers = 4;
    ServerProcess server({{"-n", std::to_string(kWorkers)}});
    server.root().write("a.txt", "A");
    expect_serves_normally(server, "before the slow clients");

    const auto start = Clock::now();
    std::atomic<int> trickling = 0;
    std::atomic<Clock::rep> first_end = 0; // ticks since start when the first slow connection ended
    std::vector<std::string> slow_answers(kWorkers);
    std::vector<std::jthread> slow;
    for (int i = 0; i < kWorkers; ++i)
        slow.emplace_back([&, i] {
            Client c(server.port());
            c.send("GET /a.txt HTTP/1.1\r\nX-Slow: ");
            ++trickling;
            // The first slow client gives up after 2 s; the others finish
            // their request after 4 s.
            const int bytes = i == 0 ? 2 : 4;
            for (int k = 0; k < bytes; ++k) {
                std::this_thread::sleep_for(1s);
                c.send("z");
            }
            auto mark_end = [&] {
                Clock::rep expected = 0;
                first_end.compare_exchange_strong(expected, (Clock::now() - start).count());
            };
            if (i == 0) {
                mark_end();
                c.close();
                return;
            }
            c.send("\r\n\r\n");
            slow_answers[static_cast<std::size_t>(i)] = c.read_all(20s);
            mark_end();
        });
    while (trickling < kWorkers)
        std::this_thread::sleep_for(1ms);

    const auto asked = Clock::now();
    Reply normal = ask_once(server.port(), "GET /a.txt HTTP/1.1\r\n\r\n", false, 60s);
    const auto waited = Clock::now() - asked;
    slow.clear();

    EXPECT_EQ(status_of(normal.bytes), "200") << normal.bytes;
    EXPECT_EQ(body_of(normal.bytes), "A");
    EXPECT_LT(seconds(waited), 1.0);
    for (int i = 1; i < kWorkers; ++i)
        EXPECT_EQ(body_of(slow_answers[static_cast<std::size_t>(i)]), "A") << "slow client " << i;
    const double dropped_at = seconds(Clock::duration(first_end.load())) - seconds(asked - start);
    std::cout << "[ figures  ] -n " << kWorkers << ", " << kWorkers
              << " clients at one byte per second: a normal client waited " << seconds(waited)
              << " s; the first slow connection was dropped " << dropped_at << " s after it asked" << std::endl;
}

} // namespace
} // namespace brenvale::e2e
