// End-to-end tests of uploads against the real binary: an upload leaves no
// name behind until it is complete, not even when the server is killed, no
// client can see, read or remove a file being uploaded, and large bodies are
// stored byte for byte.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace brenvale::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

std::string status_of(std::string_view response) {
    if (response.size() < 12 || !response.starts_with("HTTP/1."))
        return "";
    return std::string(response.substr(9, 3));
}

std::string body_of(const std::string& response) {
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// Every name under `dir`, hidden ones included, with the content of each file
// ("<dir>" for a directory).
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = fs::relative(entry.path(), dir).string();
        if (entry.is_directory()) {
            out[name] = "<dir>";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            out[name] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// The sizes of the files the server `pid` holds open under `root` that have
// no name any more: the unnamed files of uploads in progress.
std::vector<std::uintmax_t> unnamed_open_files(int pid, const std::string& root) {
    std::vector<std::uintmax_t> sizes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = fs::read_symlink(fd.path(), ec).string();
        if (ec || !target.starts_with(root + "/") || !target.ends_with(" (deleted)"))
            continue;
        struct stat st;
        if (::stat(fd.path().c_str(), &st) == 0)
            sizes.push_back(static_cast<std::uintmax_t>(st.st_size));
    }
    return sizes;
}

// Polls until the server holds `count` unnamed files under its root with at
// least `bytes` bytes each; false after 20 s.
bool wait_for_unnamed_files(const ServerProcess& server, std::size_t count, std::uintmax_t bytes) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        auto sizes = unnamed_open_files(server.pid(), server.root().path());
        std::size_t big = 0;
        for (auto size : sizes)
            big += size >= bytes ? 1 : 0;
        if (big >= count)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Starts an upload of `announced` bytes to `target`, waits for the server's
// 100 Continue and sends the first `sent` bytes of `body`.
void begin_upload(Client& client, const std::string& target, std::size_t announced, std::string_view sent) {
    client.send("POST " + target + " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(announced) +
                "\r\n\r\n");
    ASSERT_EQ(client.read_at_least(25), "HTTP/1.1 100 Continue\r\n\r\n") << target;
    client.send(std::string(sent));
}

TEST(UploadCrashTest, KillDuringUploadsLeavesTheDirectoryAsItWas) {
    ServerProcess server;
    server.root().write("doc.txt", "previous content");
    server.root().write("sub/page.html", "page");
    ASSERT_EQ(status_of(exchange(server.port(), "GET /doc.txt HTTP/1.1\r\nConnection: close\r\n\r\n")), "200");
    const auto before = tree(server.root().path());

    // One upload replaces a file, one creates a new name; both are cut by
    // kill -9 with a mebibyte of their body written.
    const std::string part(kMiB, 'p');
    Client replacing(server.port());
    Client creating(server.port());
    begin_upload(replacing, "/doc.txt", 64 * kMiB, part);
    begin_upload(creating, "/sub/fresh.bin", 64 * kMiB, part);
    ASSERT_TRUE(wait_for_unnamed_files(server, 2, kMiB)) << "the server holds no unnamed upload files of a mebibyte";
    ASSERT_EQ(tree(server.root().path()), before) << "a name appeared during the uploads";

    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
    EXPECT_EQ(server.stop(), -SIGKILL);
    EXPECT_EQ(tree(server.root().path()), before);

    // A server started again on the same root serves what was there.
    ServerProcess again(Options({}, {}, server.root().path()));
    EXPECT_EQ(body_of(exchange(again.port(), "GET /doc.txt HTTP/1.1\r\nConnection: close\r\n\r\n")),
              "previous content");
    std::string index = body_of(exchange(again.port(), "GET /sub HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(index.find(">page.html<"), std::string::npos) << index;
    EXPECT_EQ(index.find("fresh"), std::string::npos) << index;
    EXPECT_EQ(index.find("upload-"), std::string::npos) << index;
}

TEST(UploadInProgressTest, IsNeitherListedNorReadableNorDeletable) {
    ServerProcess server;
    server.root().write("doc.txt", "previous content");
    // What a crash leaves on a file system without unnamed files.
    const std::string leftover = ".doc.txt.upload-Ab3xYz";
    server.root().write(leftover, "partial");
    const std::string index_before = body_of(exchange(server.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    ASSERT_NE(index_before.find(">doc.txt<"), std::string::npos) << index_before;
    EXPECT_EQ(index_before.find("upload-"), std::string::npos) << index_before;
    const auto before = tree(server.root().path());

    const std::string body = pseudo_random_bytes(4 * kMiB, 7);
    Client uploading(server.port());
    begin_upload(uploading, "/doc.txt", body.size(), std::string_view(body).substr(0, kMiB));
    ASSERT_TRUE(wait_for_unnamed_files(server, 1, kMiB));

    EXPECT_EQ(tree(server.root().path()), before);
    EXPECT_EQ(body_of(exchange(server.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n")), index_before);
    EXPECT_EQ(body_of(exchange(server.port(), "GET /doc.txt HTTP/1.1\r\nConnection: close\r\n\r\n")),
              "previous content");
    struct Case {
        std::string request;
        std::string status;
    };
    const Case cases[] = {
        {"GET /" + leftover + " HTTP/1.1\r\n\r\n", "404"},
        {"HEAD /" + leftover + " HTTP/1.1\r\n\r\n", "404"},
        {"GET /" + leftover + " HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", "404"},
        {"DELETE /" + leftover + " HTTP/1.1\r\n\r\n", "404"},
        {"POST /" + leftover + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nnew", "404"},
    };
    for (const Case& c : cases) {
        Reply r = ask_once(server.port(), c.request);
        EXPECT_EQ(status_of(r.bytes), c.status) << c.request;
        EXPECT_EQ(r.bytes.find("partial"), std::string::npos) << c.request;
    }
    EXPECT_EQ(server.root().read(leftover), "partial");

    uploading.send(body.substr(kMiB));
    std::string answer = uploading.read_response(30s, true);
    EXPECT_EQ(status_of(answer), "200") << answer;
    EXPECT_TRUE(server.root().read("doc.txt") == body) << "doc.txt differs from the uploaded body";
    auto after = tree(server.root().path());
    after["doc.txt"] = before.at("doc.txt");
    EXPECT_EQ(after, before);
}

// A large body moves from the socket to the file by splice; a client that
// stops sending half way is still cut off at the stall limit, and the upload
// leaves nothing behind, not even an open file.
TEST(UploadStallTest, StalledLargeUploadFailsAtTheStallLimitAndLeavesNothing) {
    ServerProcess server(Options({}, {{"BRENVALE_STALL_TIMEOUT_MS", "300"}}));
    server.root().write("doc.txt", "previous content");
    const auto before = tree(server.root().path());
    Client client(server.port());
    client.send("POST /doc.txt HTTP/1.1\r\nContent-Length: " + std::to_string(64 * kMiB) + "\r\n\r\n" +
                std::string(2 * kMiB, 's'));
    ASSERT_TRUE(wait_for_unnamed_files(server, 1, 2 * kMiB));
    const auto start = Clock::now();
    Reply reply = client.read_until_close(10s);
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(reply.closed);
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(reply.bytes.empty() || status_of(reply.bytes) == "500") << reply.bytes.substr(0, 200);
    EXPECT_EQ(tree(server.root().path()), before);
    const auto deadline = Clock::now() + 5s;
    while (!unnamed_open_files(server.pid(), server.root().path()).empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(unnamed_open_files(server.pid(), server.root().path()), std::vector<std::uintmax_t>{});
    while (server.err().find("Connection timed out") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(server.err().find("Connection timed out"), std::string::npos) << server.err();
}

// Returns "" when `stored` equals `expected`, else where they first differ.
std::string compare_bytes(const std::string& stored, const std::string& expected) {
    if (stored == expected)
        return "";
    std::size_t n = std::min(stored.size(), expected.size());
    std::size_t i = 0;
    while (i < n && stored[i] == expected[i])
        ++i;
    return "stored " + std::to_string(stored.size()) + " bytes, expected " + std::to_string(expected.size()) +
           "; first difference at byte " + std::to_string(i);
}

TEST(LargeUploadTest, SixtyFourMebibytesAreStoredExactly) {
    ServerProcess server;
    const std::string body = pseudo_random_bytes(64 * kMiB, 64);
    const std::string previous = pseudo_random_bytes(65 * kMiB, 65); // longer: no old tail may stay
    server.root().write("big.bin", previous);

    // Head and the start of the body in one send, so some of the body sits in
    // the server's read buffer before the rest arrives.
    Client client(server.port());
    client.send("POST /big.bin HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string answer = client.read_response(60s, true);
    EXPECT_EQ(status_of(answer), "200") << answer;
    EXPECT_EQ(compare_bytes(server.root().read("big.bin"), body), "");

    // The same through curl, which waits for a 100 Continue before a body
    // this large.
    if (shell("command -v curl >/dev/null").first != 0)
        GTEST_SKIP() << "curl is not installed";
    const std::string source = server.home().at("64m.bin");
    {
        std::ofstream out(source, std::ios::binary);
        out << previous.substr(0, 64 * kMiB);
    }
    auto [status, code] = shell("curl -s -o /dev/null -w '%{http_code}' --data-binary @" + source +
                                " http://127.0.0.1:" + std::to_string(server.port()) + "/curl.bin");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(code, "200");
    EXPECT_EQ(compare_bytes(server.root().read("curl.bin"), previous.substr(0, 64 * kMiB)), "");
}

// ---------------------------------------------------------------------------
// Writes through symbolic links

// What a path holds: its content, "<link>" prefixed to the link's target for
// a symbolic link, "<dir>", or "<absent>".
std::string state_of(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st))
        return "<absent>";
    if (fs::is_symlink(st))
        return "<link>" + fs::read_symlink(path).string();
    if (fs::is_directory(st))
        return "<dir>";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A root beside a directory "outside" that holds secret.txt, with links out
// of the root (relative and absolute, to a file and to a directory) and links
// that stay inside it. Every write or removal through a link that leads out is
// refused with 403 and changes nothing outside; links inside work as plain
// names do; reading follows every link.
TEST(UploadLinksTest, WritesThroughLinksStayBeneathTheRoot) {
    TempDir base;
    const std::string root = fs::canonical(base.path()).string() + "/root";
    const std::string outside = fs::canonical(base.path()).string() + "/outside";
    fs::create_directories(root + "/real");
    fs::create_directories(outside);
    base.write("outside/secret.txt", "secret");
    base.write("root/real/target.txt", "old");
    fs::create_symlink("../outside/secret.txt", root + "/outlink.txt");
    fs::create_symlink("../outside", root + "/outdir");
    fs::create_symlink(outside + "/secret.txt", root + "/abs_out.txt");
    fs::create_symlink("../outside/fresh.txt", root + "/dangling_out.txt");
    fs::create_symlink("real/target.txt", root + "/inlink.txt");
    fs::create_symlink("real", root + "/indir");
    fs::create_symlink(root + "/real/target.txt", root + "/abs_in.txt");
    ServerProcess server(Options({}, {}, root));
    const auto outside_before = tree(outside);

    struct Case {
        std::string method, target, body;
        std::string status;
        std::string path;  // relative to the base directory
        std::string state; // what `path` holds afterwards
    };
    const Case cases[] = {
        {"POST", "/outlink.txt", "x", "403", "outside/secret.txt", "secret"},
        {"POST", "/abs_out.txt", "x", "403", "outside/secret.txt", "secret"},
        {"POST", "/dangling_out.txt", "x", "403", "outside/fresh.txt", "<absent>"},
        {"POST", "/outdir/new.txt", "x", "403", "outside/new.txt", "<absent>"},
        {"POST", "/outdir/secret.txt", "x", "403", "outside/secret.txt", "secret"},
        {"DELETE", "/outdir/secret.txt", "", "403", "outside/secret.txt", "secret"},
        {"GET", "/outlink.txt", "", "200", "root/outlink.txt", "<link>../outside/secret.txt"},
        {"POST", "/inlink.txt", "through the link", "200", "root/real/target.txt", "through the link"},
        {"POST", "/inlink.txt", "again", "200", "root/inlink.txt", "<link>real/target.txt"},
        {"POST", "/abs_in.txt", "absolute", "200", "root/real/target.txt", "absolute"},
        {"POST", "/indir/new.txt", "new", "200", "root/real/new.txt", "new"},
        {"GET", "/indir/new.txt", "", "200", "root/real/new.txt", "new"},
        {"DELETE", "/indir/new.txt", "", "200", "root/real/new.txt", "<absent>"},
        // Removing a link removes the link, which lies inside; never its target.
        {"DELETE", "/outlink.txt", "", "200", "root/outlink.txt", "<absent>"},
    };
    for (const Case& c : cases) {
        const std::string shown = c.method + " " + c.target;
        std::string request = c.method + " " + c.target + " HTTP/1.1\r\n";
        if (c.method == "POST")
            request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
        const std::string answer = exchange(server.port(), request + "\r\n" + c.body);
        EXPECT_EQ(status_of(answer), c.status) << shown << "\n" << answer.substr(0, 200);
        if (c.target == "/outlink.txt" && c.method == "GET") {
            EXPECT_EQ(body_of(answer), "secret") << shown;
        }
        EXPECT_EQ(state_of(base.at(c.path)), c.state) << shown;
    }
    EXPECT_EQ(tree(outside), outside_before);
    EXPECT_NE(server.out().find("Error opening " + root + "/outlink.txt: Path leads outside the root directory\n"),
              std::string::npos)
        << server.out();
}

// ---------------------------------------------------------------------------
// Durable uploads

// The first line of `lines` at or after `from` that holds every one of
// `parts`, or npos.
std::size_t find_line(const std::vector<std::string>& lines, std::size_t from,
                      std::initializer_list<std::string_view> parts) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        bool all = true;
        for (std::string_view part : parts)
            all = all && lines[i].find(part) != std::string::npos;
        if (all)
            return i;
    }
    return std::string::npos;
}

// The lines of an "strace -f" output file, one per system call (each
// begins with the thread's id, padded with spaces to a common width). A call
// that another thread's call interrupts in the output is printed in two
// parts, "PID name(args <unfinished ...>" and later "PID <... name
// resumed>rest"; the two are joined into one line, at the place of the
// second, where the call returned, as strace prints a call it does not
// interrupt.
std::vector<std::string> syscall_lines(const std::string& path) {
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    constexpr std::string_view kResumed = " resumed>";
    std::vector<std::string> lines;
    std::map<std::string, std::string> started; // by thread id, the first part of its call
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const std::size_t digits = line.find_first_not_of("0123456789");
        const std::size_t call = digits == 0 || digits == std::string::npos ? std::string::npos
                                                                            : line.find_first_not_of(' ', digits);
        if (call == std::string::npos || call == digits) {
            lines.push_back(line);
            continue;
        }
        const std::string thread = line.substr(0, digits);
        std::string text = line.substr(call);
        if (text.starts_with("<... ")) {
            const std::size_t name_end = text.find(kResumed);
            auto first = started.find(thread);
            if (name_end != std::string::npos && first != started.end()) {
                std::string rest = text.substr(name_end + kResumed.size());
                // The result, padded to a column after the short "<...
                // resumed>", gets one space, as after a call printed whole.
                if (rest.starts_with(")")) {
                    const std::size_t equals = rest.find_first_not_of(' ', 1);
                    if (equals != std::string::npos && equals > 1 && rest[equals] == '=')
                        rest.replace(1, equals - 1, " ");
                }
                text = first->second + rest;
                line = thread + " " + text;
                started.erase(first);
            }
        }
        // Also a resumed call that is interrupted once more.
        if (text.ends_with(kUnfinished)) {
            started[thread] = text.substr(0, text.size() - kUnfinished.size());
            continue;
        }
        lines.push_back(line);
    }
    for (const auto& [thread, first] : started) // calls still running when strace detached
        lines.push_back(thread + " " + first + std::string(kUnfinished));
    return lines;
}

TEST(DurableUploadTest, SplitTraceLinesAreJoinedWhereTheCallReturned) {
    TempDir dir;
    dir.write("trace.txt", "7     fsync(4</d> <unfinished ...>\n"
                           "12345 write(5<anon_inode:[eventfd]>, \"\\1\", 8) = 8\n"
                           "7     <... fsync resumed>)              = 0\n"
                           "7     sendmsg(6, \"HTTP/1.1 200 OK\") = 60\n"
                           "7     renameat(3, \"a\", <unfinished ...>\n"
                           "7     <... renameat resumed>3, \"b\" <unfinished ...>\n"
                           "12345 write(5, \"x\", 1) = 1\n"
                           "7     <... renameat resumed>) = 0\n"
                           "12345 epoll_wait(3,  <unfinished ...>\n");
    const std::vector<std::string> expected = {
        "12345 write(5<anon_inode:[eventfd]>, \"\\1\", 8) = 8",
        "7 fsync(4</d>) = 0",
        "7     sendmsg(6, \"HTTP/1.1 200 OK\") = 60",
        "12345 write(5, \"x\", 1) = 1",
        "7 renameat(3, \"a\",3, \"b\") = 0",
        "12345 epoll_wait(3,  <unfinished ...>",
    };
    EXPECT_EQ(syscall_lines(dir.at("trace.txt")), expected);
}

// Seen from outside with strace attached to the running server: the new
// file's data is flushed before it gets its name, the directory after the
// rename, and only then the answer goes out; a deletion flushes the
// directory after the unlink, before its answer.
TEST(DurableUploadTest, FlushesComeBeforeTheNameAndTheAnswer) {
    if (shell("command -v strace >/dev/null").first != 0)
        GTEST_SKIP() << "strace is not installed";
    ServerProcess server;
    server.root().write("old.txt", "old");
    const std::string root = fs::canonical(server.root().path()).string();
    const std::string trace = server.home().at("trace.txt");
    const std::string command = "strace -f -y -s 40 -o " + trace +
                                " -e trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,write,writev,"
                                "sendto,sendmsg -p " +
                                std::to_string(server.pid());
    const pid_t tracer = ::fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Attached once every thread of the server has a tracer.
    auto attached = [&] {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(server.pid()) + "/task", ec)) {
            std::ifstream in(task.path() / "status");
            std::string line;
            bool traced = false;
            while (std::getline(in, line))
                if (line.starts_with("TracerPid:"))
                    traced = std::stol(line.substr(10)) != 0;
            if (!traced)
                return false;
        }
        return !ec;
    };
    const auto deadline = Clock::now() + 10s;
    while (!attached() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (!attached()) {
        ::kill(tracer, SIGKILL);
        ::waitpid(tracer, nullptr, 0);
        GTEST_SKIP() << "strace could not attach to the server (ptrace not permitted here)";
    }
    const std::string posted = exchange(server.port(), "POST /new.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    const std::string deleted = exchange(server.port(), "DELETE /old.txt HTTP/1.1\r\n\r\n");
    ::kill(tracer, SIGINT); // detaches and writes the rest of the trace
    int status = 0;
    ::waitpid(tracer, &status, 0);
    EXPECT_EQ(status_of(posted), "200") << posted;
    EXPECT_EQ(status_of(deleted), "200") << deleted;
    EXPECT_EQ(server.root().read("new.txt"), "hello");

    const std::vector<std::string> lines = syscall_lines(trace);
    std::string shown;
    for (const std::string& line : lines)
        shown += line + "\n";
    const std::string dir = "<" + root + ">";
    // The unnamed file shows as "{root}/#{inode} (deleted)", a named
    // temporary file under its ".new.txt.upload-" name.
    std::size_t file_sync = find_line(lines, 0, {"fsync(", "<" + root + "/#"});
    if (file_sync == std::string::npos)
        file_sync = find_line(lines, 0, {"fsync(", ".new.txt.upload-"});
    const std::size_t renamed = find_line(lines, 0, {"rename", "\"new.txt\"", ") = 0"});
    const std::size_t dir_sync = find_line(lines, renamed == std::string::npos ? 0 : renamed, {"fsync(", dir + ")"});
    const std::size_t answer = find_line(lines, 0, {"HTTP/1.1 200 OK"});
    ASSERT_NE(file_sync, std::string::npos) << shown;
    ASSERT_NE(renamed, std::string::npos) << shown;
    ASSERT_NE(dir_sync, std::string::npos) << shown;
    ASSERT_NE(answer, std::string::npos) << shown;
    EXPECT_LT(file_sync, renamed) << shown;
    EXPECT_LT(renamed, dir_sync) << shown;
    EXPECT_LT(dir_sync, answer) << shown;

    const std::size_t unlinked = find_line(lines, answer, {"unlinkat(", "\"old.txt\"", ") = 0"});
    ASSERT_NE(unlinked, std::string::npos) << shown;
    const std::size_t dir_sync_after_unlink = find_line(lines, unlinked, {"fsync(", dir + ")"});
    const std::size_t second_answer = find_line(lines, unlinked, {"HTTP/1.1 200 OK"});
    ASSERT_NE(dir_sync_after_unlink, std::string::npos) << shown;
    ASSERT_NE(second_answer, std::string::npos) << shown;
    EXPECT_LT(dir_sync_after_unlink, second_answer) << shown;
}

// ---------------------------------------------------------------------------
// The upload size limit

TEST(UploadLimitTest, BodiesPastMaxUploadSizeAre413AndReplaceNothing) {
    ServerProcess server({{"--max-upload-size", "1000"}});
    struct Case {
        std::string name;
        std::string request;
        std::string status;
        std::string stored; // doc.txt afterwards
    };
    const std::string previous = "previous";
    const std::string head = "POST /doc.txt HTTP/1.1\r\n";
    auto chunk = [](std::size_t n) {
        std::ostringstream hex;
        hex << std::hex << n;
        return hex.str() + "\r\n" + std::string(n, 'c') + "\r\n";
    };
    const Case cases[] = {
        {"Content-Length under", head + "Content-Length: 999\r\n\r\n" + std::string(999, 'u'), "200",
         std::string(999, 'u')},
        {"Content-Length equal", head + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'e'), "200",
         std::string(1000, 'e')},
        {"Content-Length over", head + "Content-Length: 1001\r\n\r\n" + std::string(1001, 'o'), "413", previous},
        {"Content-Length far over, body never sent", head + "Content-Length: 1000000000\r\n\r\n", "413", previous},
        {"chunked equal", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(600) + chunk(400) + "0\r\n\r\n", "200",
         std::string(1000, 'c')},
        {"chunked over", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(600) + chunk(401) + "0\r\n\r\n", "413",
         previous},
    };
    for (const Case& c : cases) {
        server.root().write("doc.txt", previous);
        const Reply reply = ask_once(server.port(), c.request);
        EXPECT_EQ(status_of(reply.bytes), c.status) << c.name << "\n" << reply.bytes.substr(0, 300);
        EXPECT_TRUE(reply.closed) << c.name;
        if (c.status == "413") {
            EXPECT_NE(reply.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
            EXPECT_EQ(body_of(reply.bytes), error_page("413 PAYLOAD TOO LARGE")) << c.name;
        }
        EXPECT_EQ(server.root().read("doc.txt"), c.stored) << c.name;
        // No temporary file is left, and nothing else was created.
        EXPECT_EQ(tree(server.root().path()).size(), 1u) << c.name;
    }
}

} // namespace
} // namespace brenvale::e2e
