#include "log/logger.hpp"

#include "log/line_buffer.hpp"
#include "os/fd.hpp"

#include "text/decimal.hpp"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace brenvale::log {
namespace {

class StderrLogger {
public:
    void log(LogLevel level, std::string_view message) {
        std::scoped_lock lock(mutex_);
        if (level > max_level_)
            return;
        write_fully(STDERR_FILENO, message);
    }
    void set_level(LogLevel level) {
        std::scoped_lock lock(mutex_);
        max_level_ = level;
    }
    LogLevel level() {
        std::scoped_lock lock(mutex_);
        return max_level_;
    }

private:
    std::mutex mutex_;
    LogLevel max_level_ = kError;
};

StderrLogger& logger() {
    // Function-local static: created on first use, thread-safe, never destroyed
    // before other static destructors that might still log.
    static StderrLogger* instance = new StderrLogger;
    return *instance;
}

std::mutex& stdout_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

} // namespace

void log(LogLevel level, std::string_view message) {
    logger().log(level, message);
}

void set_level(LogLevel level) {
    logger().set_level(level);
}

LogLevel level() {
    return logger().level();
}

std::expected<LogLevel, std::string> validate_level(std::uint64_t n) {
    if (n > kInfo) {
        return std::unexpected("Invalid log level: " + text::decimal(n));
    }
    return static_cast<LogLevel>(n);
}

void print_stdout(std::string_view text) {
    std::scoped_lock lock(stdout_mutex());
    // As the event loops write their request lines: standard output may be
    // a pipe they share.
    write_lines(STDOUT_FILENO, text, true);
}

void print_stderr(std::string_view text) {
    write_fully(STDERR_FILENO, text);
}

// A failure drops the rest: there is nowhere left to report it.
void write_fully(int fd, std::string_view text) {
    (void)os::write_all(fd, text);
}

} // namespace brenvale::log
