// Process-wide levelled diagnostic log and the console writers.
//
// The diagnostic log goes to standard error. A message carries its own prefix
// ("ERROR: ", "WARNING: ", "INFO: ") and final line feed; the logger adds
// nothing. A message passes when its level does not exceed the current
// maximum level, which starts at 1 (errors only). Each message is written whole
// with one write under the logger's lock, so messages of different threads never
// interleave.
//
// The console writers put whole lines on standard output or standard error,
// bypassing the level: the start-up line, request lines, handler errors and
// fatal start-up messages use them. Standard output is written one line at a
// time under its own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brenvale::log {

// 0 silent, 1 errors, 2 warnings, 3 information.
using LogLevel = std::uint8_t;

inline constexpr LogLevel kError = 1;
inline constexpr LogLevel kWarning = 2;
inline constexpr LogLevel kInfo = 3;

// Writes `message` to standard error when `level` is at most the current
// maximum level. A failed write drops the message.
void log(LogLevel level, std::string_view message);

// Stores a new maximum level unchanged; callers validate it first.
void set_level(LogLevel level);

// The current maximum level.
[[nodiscard]] LogLevel level();

// Validates a level number: above 3 gives "Invalid log level: {n}".
[[nodiscard]] std::expected<LogLevel, std::string> validate_level(std::uint64_t n);

// Writes `text` to standard output in one write under the standard-output lock.
void print_stdout(std::string_view text);

// Writes `text` to standard error in one write, whatever the log level.
void print_stderr(std::string_view text);

// Writes all of `text` to `fd`, retrying short and interrupted writes; a
// failure drops the rest.
void write_fully(int fd, std::string_view text);

} // namespace brenvale::log
