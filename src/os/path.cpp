/*
 * Searches the string's full length for a NUL and returns its own buffer, uncopied.
 */
#include "os/path.hpp"

#include <cerrno>

namespace brenvale::os {

std::expected<const char*, int> c_path(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return std::unexpected(EINVAL);
    return path.c_str();
}

} // namespace brenvale::os
