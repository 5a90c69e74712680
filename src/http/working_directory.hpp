// The server's root: the process's working directory.
//
// File handlers resolve every request path under it. It is read once with
// getcwd and kept; change_working_directory changes the directory and the kept
// value together, so a request never pays for a getcwd. Code that changes the
// directory by other means must call refresh_working_directory afterwards.
#pragma once

#include "http/stream.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace brenvale::http {

// The working directory as an absolute path without a trailing "/" (except
// for the file-system root itself). The pointer stays valid for the life of
// the process.
[[nodiscard]] std::expected<const std::string*, IoError> working_directory();

// chdir(path), then records the new working directory.
[[nodiscard]] std::expected<void, IoError> change_working_directory(const std::string& path);

// Forgets the recorded directory; the next working_directory() reads it anew.
void refresh_working_directory();

} // namespace brenvale::http
