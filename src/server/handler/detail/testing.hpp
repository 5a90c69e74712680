// Test support for the handlers: a temporary root directory that becomes the
// working directory, and in-memory exchanges through a route table.
#pragma once

#include "os/working_directory.hpp"
#include "server/handler/route_table.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace brenvale::handler::testing {

class TempRoot {
public:
    TempRoot() {
        previous_ = *os::working_directory().value();
        std::string pattern = (std::filesystem::temp_directory_path() / "brenvale-root-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            throw std::runtime_error("mkdtemp");
        path_ = made;
        if (!os::change_working_directory(path_))
            throw std::runtime_error("chdir");
    }
    ~TempRoot() {
        (void)os::change_working_directory(previous_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string at(const std::string& relative) const { return path_ + "/" + relative; }

    void write(const std::string& relative, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
        std::ofstream(at(relative), std::ios::binary) << content;
    }
    void mkdir(const std::string& relative) const { std::filesystem::create_directories(at(relative)); }
    bool exists(const std::string& relative) const {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(at(relative), ec));
    }
    std::string read(const std::string& relative) const {
        std::ifstream in(at(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string previous_;
    std::string path_;
};

// While it lives, the process cannot open one more descriptor: the soft limit
// is lowered to the lowest free descriptor number, so every descriptor the
// limit allows is in use and open, socket or dup fail with EMFILE. Take what
// the test needs (an output capture, a file) before, and print nothing that
// opens a file meanwhile. The limit is restored on destruction.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0)
            throw std::runtime_error("getrlimit");
        // open gives the lowest descriptor number that is free.
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest_free < 0)
            throw std::runtime_error("open /dev/null");
        ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            throw std::runtime_error("setrlimit");
    }
    ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit saved_{};
};

struct Response {
    std::string status_line;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string raw;
    std::string error; // dispatch's error text, if any
    // The request's connection state after dispatch.
    bool close_connection = false;
    bool body_consumed = false;
    bool awaits_continue = false;
};

// Splits what a handler wrote into status line, headers and body.
inline Response split_response(const std::string& raw) {
    Response r;
    r.raw = raw;
    std::size_t end_of_head = raw.find("\r\n\r\n");
    if (end_of_head == std::string::npos)
        return r;
    std::string head = raw.substr(0, end_of_head + 2);
    r.body = raw.substr(end_of_head + 4);
    std::size_t pos = head.find("\r\n");
    r.status_line = head.substr(0, pos);
    pos += 2;
    while (pos < head.size()) {
        std::size_t eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        std::size_t colon = line.find(": ");
        r.headers[line.substr(0, colon)] = line.substr(colon + 2);
        pos = eol + 2;
    }
    return r;
}

// Parses `raw_request` from memory and dispatches it through `table`.
inline Response round_trip(const RouteTable& table, std::string raw_request) {
    auto request = http::Request::parse(http::BufferedStream(http::HttpStream::memory(std::move(raw_request))));
    if (!request) {
        Response r;
        r.error = "parse: " + request.error();
        return r;
    }
    auto result = table.dispatch(*request);
    Response r = split_response(request->stream.inner().output());
    if (!result)
        r.error = result.error();
    r.close_connection = request->close_connection;
    r.body_consumed = request->body_consumed();
    r.awaits_continue = request->awaits_continue();
    return r;
}

} // namespace brenvale::handler::testing
