// The server's root: the process's working directory.
//
// File handlers resolve every request path under it. It is read once with
// getcwd and kept; change_working_directory changes the directory and the kept
// value together, so a request never pays for a getcwd. Code that changes the
// directory by other means must call refresh_working_directory afterwards.
//
// Failures are the errno of the failed call (os/error.hpp turns it into text).
#pragma once

#include <expected>
#include <string>

namespace brenvale::os {

// The working directory as an absolute path without a trailing "/" (except
// for the file-system root itself). The pointer stays valid for the life of
// the process. Fails with getcwd's errno.
[[nodiscard]] std::expected<const std::string*, int> working_directory();

// chdir(path), then records the new working directory. Fails with EINVAL for a
// path holding a NUL byte and with chdir's errno otherwise, leaving the
// directory unchanged.
[[nodiscard]] std::expected<void, int> change_working_directory(const std::string& path);

// Forgets the recorded directory; the next working_directory() reads it anew.
void refresh_working_directory();

} // namespace brenvale::os
