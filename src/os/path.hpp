// Paths handed to the operating system.
//
// System calls take a path as a C string, which ends at the first NUL byte. A
// path that holds one (decoded from "%00" in a request, or read from a
// configuration file) would reach the system cut short and name another file.
// Every open, stat, unlink and chdir of a path that came from outside takes
// the path through c_path first.
#pragma once

#include <expected>
#include <string>

namespace brenvale::os {

// `path` as a C string for a system call, valid while `path` is unchanged.
// A path holding a NUL byte is refused with EINVAL, the errno the system gives
// for an argument it cannot take.
[[nodiscard]] std::expected<const char*, int> c_path(const std::string& path);

} // namespace brenvale::os
