#include "os/error.hpp"

#include <cstring>

namespace brenvale::os {

std::string os_error_text(int errno_value) {
    char buffer[256];
    // GNU strerror_r returns a pointer to the text, which may or may not be
    // the buffer.
    const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
    return text;
}

} // namespace brenvale::os
